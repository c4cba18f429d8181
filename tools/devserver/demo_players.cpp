/*
 * Answers a launcher's demo sign-in and launch queue over HTTP from state held only in this
 * process. The launcher and the browser share a `state` string: the browser's visit marks that
 * login completed, and the launcher's polling then receives a session token derived from the same
 * string. That token, sent as `x-session`, is needed for the launch check and for queue polls. A
 * launch check either lets the player in at once or hands out a ticket, and each later poll with
 * that ticket moves it one place forward until a play token comes back.
 */
#include "demo_players.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kLoginLifetime = std::chrono::minutes(5);
constexpr int kQueuePlaces = 3;                // the places the player waits through on the full server
constexpr const char* kFullServer = "morvik-test";
// A small round emblem as a data address: the launcher page only loads images from https or data.
constexpr const char* kAvatar =
    "data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCAzMiAzMiI+PGNp"
    "cmNsZSBjeD0iMTYiIGN5PSIxNiIgcj0iMTYiIGZpbGw9IiNlZjhjMjIiLz48L3N2Zz4=";

struct Login {
  Clock::time_point started;
  bool completed = false;
};

// Every public method takes the non-recursive mutex for its whole body, so none of them may call
// another; shared work belongs in helpers that do not lock, like `token_for`.
class Players {
 public:
  // The browser's visit: the demo asks nobody, the player is simply signed in.
  std::string complete(const std::string& state) {
    const std::scoped_lock lock(m_mutex);
    // Visit and poll may come in either order: whichever is first creates the entry and sets its
    // start time, and `try_emplace` leaves the start of an existing entry alone.
    auto& login = m_logins.try_emplace(state, Login{Clock::now(), false}).first->second;
    login.completed = true;
    return token_for(state);
  }
  // 401 while pending, 403 once too old, else the session.
  std::pair<int, json> status(const std::string& state) {
    const std::scoped_lock lock(m_mutex);
    auto [it, fresh] = m_logins.try_emplace(state, Login{Clock::now(), false});
    // Age is tested before completion, so a login first seen six minutes ago gets 403 even if the
    // browser has completed it.
    if (Clock::now() - it->second.started > kLoginLifetime) return {403, {{"error", "expired"}}};
    if (!it->second.completed) return {401, {{"error", "pending"}}};
    return {200, {{"masterApiId", 1001}, {"discordUsername", "Demo Gracz"}, {"discordAvatar", kAvatar},
                  {"token", token_for(state)}}};
  }
  [[nodiscard]] bool knows(const std::string& token) {
    const std::scoped_lock lock(m_mutex);
    // Tokens are not stored: each completed login's token is derived again and compared. Age plays
    // no part here, so a session stays known after `status` has begun to answer 403.
    for (const auto& [state, login] : m_logins) {
      if (login.completed && token_for(state) == token) return true;
    }
    return false;
  }
  // A ticket for a new place at the back of the full server's queue.
  std::string enqueue() {
    const std::scoped_lock lock(m_mutex);
    // The counter only grows, so a ticket given back never names a later place in the queue.
    const std::string ticket = "demo-ticket-" + std::to_string(++m_tickets);
    m_queue[ticket] = kQueuePlaces;
    return ticket;
  }
  // The place after one more poll; nothing for a ticket the queue does not hold.
  std::optional<int> advance(const std::string& ticket) {
    const std::scoped_lock lock(m_mutex);
    const auto it = m_queue.find(ticket);
    if (it == m_queue.end()) return std::nullopt;
    // A ticket starts at 3, so its polls return 2, 1 and 0; the poll that reaches 0 also removes
    // it, and a fourth finds nothing.
    const int place = --it->second;
    if (place <= 0) m_queue.erase(it);
    return place;
  }
  void give_back(const std::string& ticket) {
    const std::scoped_lock lock(m_mutex);
    m_queue.erase(ticket);
  }

 private:
  // Depends on `state` alone, so `complete`, `status` and `knows` agree without storing it. A
  // state shorter than 16 characters is used whole.
  static std::string token_for(const std::string& state) { return "demo-session-" + state.substr(0, 16); }

  std::mutex m_mutex;
  std::map<std::string, Login> m_logins;
  std::map<std::string, int> m_queue;
  int m_tickets = 0;
};

void send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The total stays at 5 while the position falls, so the first reply reads as place 3 of 5.
json place(const std::string& ticket, int position) {
  return {{"queued", true}, {"ticket", ticket}, {"position", position}, {"total", kQueuePlaces + 2}, {"retryAfterMs", 1000}};
}

// Built on first use and shared by the route handlers and `demo_session_known`; the handlers
// therefore capture nothing.
Players& players() {
  static Players known;
  return known;
}

}  // namespace

bool demo_session_known(const std::string& token) { return !token.empty() && players().knows(token); }

void add_player_routes(httplib::Server& server, const std::string& api) {
  server.Get(api + "/users/login-discord", [](const httplib::Request& req, httplib::Response& res) {
    players().complete(req.get_param_value("state"));
    res.set_content(
        "<!doctype html><meta charset=\"utf-8\"><title>Morvik Kveld</title>"
        "<body style=\"font-family:sans-serif;background:#140e08;color:#e8e0d0;text-align:center;padding:4em\">"
        "<h1>Zalogowano jako Demo Gracz</h1><p>Możesz wrócić do launchera.</p></body>",
        "text/html; charset=utf-8");
  });
  server.Get(api + "/users/login-discord/status", [](const httplib::Request& req, httplib::Response& res) {
    const auto [status, body] = players().status(req.get_param_value("state"));
    send(res, status, body);
  });
  server.Post(api + "/users/me/hwid", [](const httplib::Request& req, httplib::Response& res) {
    std::fprintf(stderr, "devserver: machine id reported: %s\n", req.body.c_str());
    res.status = 204;
  });
  server.Post(api + "/launch-check", [](const httplib::Request& req, httplib::Response& res) {
    if (!players().knows(req.get_header_value("x-session"))) return send(res, 401, {{"error", "no session"}});
    // With exceptions turned off, malformed JSON yields a discarded value that is not an object,
    // so such a request takes the path without a queue.
    const json body = json::parse(req.body, nullptr, false);
    // The `json()` default keeps the comparison from throwing: a missing or non-string `server`
    // simply compares unequal.
    if (body.is_object() && body.value("server", json()) == kFullServer) {
      const std::string ticket = players().enqueue();
      return send(res, 200, place(ticket, kQueuePlaces));
    }
    send(res, 200, {{"queued", false}, {"ok", true}, {"playToken", "demo-play-token"}});
  });
  server.Post(api + "/launch-check/queue", [](const httplib::Request& req, httplib::Response& res) {
    if (!players().knows(req.get_header_value("x-session"))) return send(res, 401, {{"error", "no session"}});
    const json body = json::parse(req.body, nullptr, false);
    const std::string ticket = body.is_object() ? body.value("ticket", "") : "";
    const auto position = players().advance(ticket);
    // Covers a ticket that was given back or already let in, and the empty one left by a body that
    // is not an object.
    if (!position) return send(res, 410, {{"error", "no such ticket"}});
    if (*position <= 0) return send(res, 200, {{"queued", false}, {"ok", true}, {"playToken", "demo-play-token"}});
    send(res, 200, place(ticket, *position));
  });
  server.Post(api + "/launch-check/queue/cancel", [](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const std::string ticket = body.is_object() ? body.value("ticket", "") : "";
    // Erasing an unknown ticket does nothing, so repeating a cancel gets the same 200 reply.
    players().give_back(ticket);
    std::fprintf(stderr, "devserver: ticket given back: %s\n", ticket.c_str());
    send(res, 200, json::object());
  });
}
