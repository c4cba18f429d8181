/*
 * Signs the player in through the browser. The login page is opened with the caller's state, and
 * the status address is polled with the same state until a reply arrives, the attempt fails or is
 * stopped, or time runs out. A reply is turned into a session or refused, and the caller stores
 * the result. The machine id is reported separately with the session's token, and a failure there
 * is only logged.
 */
#include "accounts/discord_login.hpp"

#include <algorithm>
#include <cmath>

#include "api/server_api.hpp"
#include "app/log.hpp"
#include "app/task_kit.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

using nlohmann::json;

constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr auto kLoginDeadline = std::chrono::seconds(300);
// A 401 resets the count, so ten other failures must come without one in between; with a pause
// before each poll that takes at least 20 seconds.
constexpr int kFailuresInARow = 10;

constexpr std::string_view kTimedOut = "Login timed out - please try again.";
constexpr std::string_view kExpired = "Login attempt expired - please try again.";
constexpr std::string_view kNoValidSession = "Discord nie zwrócił ważnej sesji. Spróbuj ponownie.";

// Unsigned is tested first because is_number_integer also accepts unsigned values, and a huge one
// would turn negative as int64. Fractions and numbers in quotes are refused.
bool is_positive_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

std::string status_url(const std::string& base, const std::string& state) {
  return base + "/api/users/login-discord/status?state=" + state;
}

// `text` with every occurrence of `secret` replaced by "…".
std::string without(std::string text, const std::string& secret) {
  // An empty secret is found at every position, so without the first test the loop would never
  // end.
  for (std::size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "…");
  return text;
}

}  // namespace

std::expected<DiscordSession, std::string> session_from_status(const json& reply) {
  // A reply that is not an object is read as an empty one and ends in the refusal below.
  static const json kEmpty = json::object();
  const json& status = reply.is_object() ? reply : kEmpty;
  // A const json must not be indexed with a missing key, hence the contains test.
  const json id = status.contains("masterApiId") ? status["masterApiId"] : json();
  const auto username = status.find("discordUsername");
  // Without a name in the reply, id 42 gives "Player 42".
  const std::string name = username != status.end() && username->is_string() ? username->get<std::string>()
                                                                             : "Player " + id.dump();
  const json avatar = status.contains("discordAvatar") ? status["discordAvatar"] : json();
  const auto token = status.find("token");
  // The token becomes a request header and a line of the client's auth file.
  if (token == status.end() || !token->is_string() || !is_passable_token(token->get_ref<const std::string&>()) ||
      !is_positive_integer(id)) {
    return std::unexpected(std::string(kNoValidSession));
  }
  return DiscordSession{json{{"username", name}, {"tag", name}, {"avatar", avatar}}, id, token->get<std::string>(), name};
}

std::expected<DiscordSession, std::string> run_discord_login(DiscordLoginContext& context, const std::string& state) {
  const std::string page = context.base_url + "/api/users/login-discord?state=" + state;
  // Only a web address reaches the browser, as with every other link the launcher opens.
  if (page.starts_with("https://") || page.starts_with("http://")) context.open_browser(page);

  // The steady clock keeps changes of the system time from moving the deadline. It is checked
  // before each pause, so the last round may run past it by one pause and one request.
  const Clock::SteadyTime deadline = context.clock.steady_now() + kLoginDeadline;
  bool pending = false;
  int failures = 0;
  while (true) {
    if (context.clock.steady_now() >= deadline) return std::unexpected(std::string(kTimedOut));
    if (!pause_for(context.clock, context.stop, kPollInterval)) return std::unexpected(std::string(kLoginCancelled));
    auto reply = json_get(context.http, status_url(context.base_url, state), {}, context.timeout);
    // A stop may arrive while the request is under way; its reply is then dropped, even if it
    // holds a session.
    if (context.stop.stop_requested()) return std::unexpected(std::string(kLoginCancelled));
    // The first reply that can be read ends the polling, whether or not it holds a valid session.
    if (reply) return session_from_status(*reply);
    const HttpError& error = reply.error();
    // 401 means the login is not finished yet. Once it has been seen, a 403 means the attempt has
    // expired; a 403 before that counts as an ordinary failure.
    if (error.status == 401) {
      pending = true;
      failures = 0;
      continue;
    }
    if (error.status == 403 && pending) return std::unexpected(std::string(kExpired));
    ++failures;
    // The state would let whoever reads the log collect the session until it expires.
    const std::string reason = without(error.text, state);
    context.log.write("[discord] status poll failed (" + reason + "), " + std::to_string(failures) + " in a row");
    if (failures >= kFailuresInARow) {
      return std::unexpected("Cannot read the login status from the backend (" + reason + ").");
    }
  }
}

// Trims the raw id and gives nothing unless at least ten characters remain, all hex digits or
// hyphens. " 1234-abcd\n" becomes "1234-abcd", which has nine and is refused. Letter case is kept.
std::optional<std::string> reportable_machine_id(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const auto first = raw->find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  const auto last = raw->find_last_not_of(" \t\r\n\v\f");
  std::string id = raw->substr(first, last - first + 1);
  const bool allowed = std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
  if (id.size() < 10 || !allowed) return std::nullopt;
  return id;
}

void report_machine_id(HttpClient& http, const std::string& base_url, std::chrono::milliseconds timeout, Log& log,
                       const std::string& token, const std::optional<std::string>& raw_machine_id) {
  const auto id = reportable_machine_id(raw_machine_id);
  if (!id) return;
  const std::string url = base_url + "/api/users/me/hwid";
  // The bearer token goes over HTTPS only, or to the backend on this computer.
  if (!may_carry_session(url)) {
    log.write("[hwid] report failed (the session is never sent without HTTPS) - continuing without it");
    return;
  }
  // The reply's body means nothing here: only whether the backend took the report.
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = {{"Authorization", "Bearer " + token}, {"content-type", "application/json"}},
                      .body = json{{"hwid", *id}}.dump(),
                      .timeout = timeout};
  const auto sent = http.perform(request);
  // An answer with an error status still counts as sent, so the status is tested separately.
  if (!sent) {
    log.write("[hwid] report failed (" + sent.error().message + ") - continuing without it");
  } else if (sent->status < 200 || sent->status > 299) {
    log.write("[hwid] report failed (HTTP " + std::to_string(sent->status) + ") - continuing without it");
  }
}

}  // namespace morvik
