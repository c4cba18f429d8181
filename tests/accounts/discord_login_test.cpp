#include "accounts/discord_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <deque>
#include <future>
#include <mutex>

#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeHttpServer;
using test::TestApp;
using ::testing::HasSubstr;

// Regular expressions through RE2: GoogleTest's own on Windows knows only a simple subset.
auto FullyMatches(std::string pattern) {
  return ::testing::Truly([pattern](const std::string& text) { return RE2::FullMatch(text, pattern); });
}
auto PartlyMatches(std::string pattern) {
  return ::testing::Truly([pattern](const std::string& text) { return RE2::PartialMatch(text, pattern); });
}

// `{401, {}}` makes the body a JSON null, not the default empty object, because empty braces
// value-initialize `json`. The answer sent is then the text `null`.
struct Reply {
  int status = 200;
  json body = json::object();
};

// The backend's side of the Discord login: the status answers a test scripts (401 once they run
// out, as for a login still pending), and the machine-id reports it receives.
class LoginBackend {
 public:
  LoginBackend() {
    m_server.server().Get("/kveld/api/users/login-discord/status", [this](const httplib::Request& req, httplib::Response& res) {
      // One lock covers recording the state and taking the reply, so each recorded poll belongs to
      // exactly one step of the script.
      const std::scoped_lock lock(m_mutex);
      m_states.push_back(req.get_param_value("state"));
      // Copied before the pop below, which destroys the queue's front element.
      const Reply reply = m_replies.empty() ? Reply{401, {}} : m_replies.front();
      if (!m_replies.empty()) m_replies.pop_front();
      res.status = reply.status;
      res.set_content(reply.body.dump(), "application/json");
    });
    m_server.server().Post("/kveld/api/users/me/hwid", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      // With exceptions off, a body that isn't JSON becomes a discarded value that fails the later
      // comparison, instead of throwing inside the handler.
      m_reports.push_back({req.get_header_value("Authorization"), json::parse(req.body, nullptr, false)});
      res.status = 204;
    });
  }
  // Also clears the recorded states, so `polls()` counts only the requests made since this call.
  // Reports stay until `forget_reports()`.
  void script(std::vector<Reply> replies) {
    const std::scoped_lock lock(m_mutex);
    m_replies.assign(replies.begin(), replies.end());
    m_states.clear();
  }
  std::size_t polls() {
    const std::scoped_lock lock(m_mutex);
    return m_states.size();
  }
  // Returns a copy taken under the lock, so the test can examine it while the server goes on
  // recording.
  std::vector<std::string> states() {
    const std::scoped_lock lock(m_mutex);
    return m_states;
  }
  std::vector<std::pair<std::string, json>> reports() {
    const std::scoped_lock lock(m_mutex);
    return m_reports;
  }
  void forget_reports() {
    const std::scoped_lock lock(m_mutex);
    m_reports.clear();
  }
  [[nodiscard]] std::string base() const { return m_server.url("/kveld"); }

 private:
  FakeHttpServer m_server;
  std::mutex m_mutex;
  std::deque<Reply> m_replies;
  std::vector<std::string> m_states;
  std::vector<std::pair<std::string, json>> m_reports;
};

const json kValid = {{"masterApiId", 7}, {"discordUsername", "Astrid"}, {"discordAvatar", "https://cdn/a.png"}, {"token", "tok-7"}};

// Parentheses choose the constructor that takes a count and a value.
std::vector<Reply> repeat(int times, Reply reply) { return std::vector<Reply>(static_cast<std::size_t>(times), reply); }
// Takes `a` by value so it can be extended and returned; lets the cases below read as a sequence
// of answers.
std::vector<Reply> operator+(std::vector<Reply> a, const std::vector<Reply>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

test::TestAppOptions options(const LoginBackend& backend, test::TestClock clock) {
  auto o = test::backend_at(backend.base());
  o.clock = clock;
  return o;
}

TEST(DiscordLogin, OutcomesOfTheStatusPolls) {
  LoginBackend backend;
  TestApp t(options(backend, test::TestClock::skipping));
  const std::string no_session = "Discord nie zwrócił ważnej sesji. Spróbuj ponownie.";
  const Reply down{500, {{"error", "down"}}};
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string error;  // empty: success
    std::size_t polls;
  };
  const std::vector<Case> cases = {
      {"empty token", {{200, {{"masterApiId", 1}, {"token", ""}}}}, no_session, 1},
      {"id as a string", {{200, {{"masterApiId", "42"}, {"token", "t"}}}}, no_session, 1},
      {"fractional id", {{200, {{"masterApiId", 4.5}, {"token", "t"}}}}, no_session, 1},
      {"token with a line break", {{200, {{"masterApiId", 1}, {"token", "t\r\nx-evil: 1"}}}}, no_session, 1},
      {"5 failures, 401, 9 failures, then the session", repeat(5, down) + std::vector<Reply>{{401, {}}} + repeat(9, down) +
                                                            std::vector<Reply>{{200, kValid}},
       "", 16},
      {"5 failures, 401, 10 failures", repeat(5, down) + std::vector<Reply>{{401, {}}} + repeat(10, down),
       "Cannot read the login status from the backend (HTTP 500 from " + backend.base() +
           "/api/users/login-discord/status?state=", 16},
      {"a first 403 is a failure", {{403, {}}, {200, kValid}}, "", 2},
      {"403 after pending", {{401, {}}, {403, {}}}, "Login attempt expired - please try again.", 2},
      {"pending until the deadline", {}, "Login timed out - please try again.", 150},
  };
  for (const auto& c : cases) {
    backend.script(c.replies);
    const json answer = t.call("discord_login").value();
    if (c.error.empty()) {
      EXPECT_EQ(answer["success"], true) << c.name << answer.dump();
    } else {
      EXPECT_EQ(answer["success"], false) << c.name;
      EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith(c.error)) << c.name;
    }
    EXPECT_EQ(backend.polls(), c.polls) << c.name;
    // One state per login, 64 hex digits, never reused.
    const auto states = backend.states();
    if (!states.empty()) {
      EXPECT_THAT(states.front(), FullyMatches("[0-9a-f]{64}")) << c.name;
    }
  }
  EXPECT_THAT(test::read_file(t.app().log().file()), HasSubstr("[discord] status poll failed (HTTP 500 from "));
  EXPECT_THAT(test::read_file(t.app().log().file()), HasSubstr(", 9 in a row"));
  EXPECT_THAT(test::read_file(t.app().log().file()), ::testing::Not(PartlyMatches("state=[0-9a-f]{64}")))
      << "the log never holds a state that could collect the session";
  const auto opened = t.opener().opened();
  ASSERT_FALSE(opened.empty());
  EXPECT_THAT(opened.front(), FullyMatches(".*/kveld/api/users/login-discord\\?state=[0-9a-f]{64}"));
}

TEST(DiscordLogin, ASessionIsStoredReportedAndEndedByTheLogout) {
  LoginBackend backend;
  TestApp t(options(backend, test::TestClock::skipping));
  const auto game = t.dir() / "game";
  test::write_file(game / "SkyrimSE.exe", "MZ");
  // Starts with an old token, so the check at the end shows the file was rewritten and not merely
  // left alone.
  test::write_file(game / "Data" / "Platform" / "PluginsNoLoad" / "auth-data-no-load.js", "window.session = 'tok-old';");
  t.app().settings().set_many({{"skyrimPath", game.string()}, {"isolatedGame", false}});

  // `raw` is the machine id the app finds, or none; `reported` is what the backend must receive,
  // or nothing when no report may be sent.
  struct Id {
    std::optional<std::string> raw;
    std::optional<std::string> reported;
  };
  // Whitespace around an id is trimmed before it is reported. Braces, inner spaces or an id as
  // short as `0123-abc` lead to no report, yet the login succeeds in each case.
  for (const auto& [raw, reported] : std::vector<Id>{{" 0123456789abcdef0123 \n", "0123456789abcdef0123"},
                                                     {"{0123456789-ABCDEF}", std::nullopt},
                                                     {"0123 4567 89ab", std::nullopt},
                                                     {"0123-abc", std::nullopt},
                                                     {std::nullopt, std::nullopt}}) {
    t.set_machine_id(raw);
    // No username is sent, so the name must be built from the id: `Player 42`.
    backend.script({{200, {{"masterApiId", 42}, {"token", "tok-42"}, {"discordAvatar", nullptr}}}});
    const json answer = t.call("discord_login").value();
    const json user = {{"username", "Player 42"}, {"tag", "Player 42"}, {"avatar", nullptr}};
    EXPECT_EQ(answer, (json{{"success", true}, {"user", user}}));
    // Matters for the cases without a report too: a late one would otherwise be missed and the
    // count of zero would pass by accident.
    t.app().workers().wait_idle();  // the report runs on its own
    const auto reports = backend.reports();
    if (reported) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), (std::pair<std::string, json>{"Bearer tok-42", {{"hwid", *reported}}}));
    }
    EXPECT_EQ(reports.size(), reported ? 1u : 0u) << raw.value_or("(none)");
    // `script()` keeps old reports, and the count above expects only those of the current login.
    backend.forget_reports();
  }
  EXPECT_EQ(t.app().settings().get("gameSession"), "tok-42");
  EXPECT_EQ(t.app().settings().get("gameProfileId"), 42);
  EXPECT_THAT(test::read_file(t.app().log().file()), HasSubstr("[discord] logged in as Player 42 (profileId 42)"));

  EXPECT_EQ(t.call("discord_logout").value(), (json{{"success", true}}));
  // A removed setting reads as JSON null.
  for (const char* key : {"discordUser", "gameProfileId", "gameSession"}) EXPECT_EQ(t.app().settings().get(key), nullptr);
  EXPECT_EQ(test::read_file(game / "Data" / "Platform" / "PluginsNoLoad" / "auth-data-no-load.js"), "//null");
}

TEST(DiscordLogin, ALogoutOrANewerLoginEndsAPendingOne) {
  LoginBackend backend;  // answers 401 for ever: the player never finishes in the browser
  TestApp t(options(backend, test::TestClock::manual));
  // The async policy gives the login its own thread; a deferred one would start only at `get()`,
  // and the wait below would never see it.
  auto first = std::async(std::launch::async, [&] { return t.call("discord_login").value(); });
  // The first login must already be waiting on the clock before the second starts, or it would be
  // unclear which is the newer.
  ASSERT_TRUE(t.manual_clock()->await_waiters(1));
  auto second = std::async(std::launch::async, [&] { return t.call("discord_login").value(); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the newer login ends the older one";
  EXPECT_EQ(first.get(), (json{{"success", false}, {"error", "Login cancelled - please try again."}}));

  ASSERT_TRUE(t.manual_clock()->await_waiters(2));
  // From here a poll would bring a valid session, so the logout has to win against a login that
  // could still succeed.
  backend.script({{200, kValid}});  // the browser finishes just as the player signs out
  EXPECT_EQ(t.call("discord_logout").value(), (json{{"success", true}}));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  // Only the flag is checked; the setting below is what must stay empty.
  EXPECT_EQ(second.get()["success"], false);
  EXPECT_EQ(t.app().settings().get("gameSession"), nullptr) << "a login never signs the player in after a logout";
}

}  // namespace
}  // namespace morvik
