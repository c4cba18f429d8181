#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace morvik {

class Clock;
class Log;

// What one login talks to: the backend of the selected server, the clock its waits and deadline
// run on, the log, and the browser.
struct DiscordLoginContext {
  HttpClient& http;  // the API client: no redirects
  std::string base_url;
  std::chrono::milliseconds timeout{10'000};
  Clock& clock;
  Log& log;
  std::function<void(const std::string& url)> open_browser;
  std::stop_token stop;  // a logout, or a newer login, ends this one
};

// The game session the backend handed out, ready to be stored.
struct DiscordSession {
  nlohmann::json user;        // {username, tag, avatar}
  nlohmann::json profile_id;  // masterApiId as the backend wrote it (a positive integer)
  std::string token;
  std::string name;
};

// Opens the backend's Discord page for `state` in the browser and polls the login status every
// 2 s for up to 300 s on the monotonic clock. The error is the page's text.
[[nodiscard]] std::expected<DiscordSession, std::string> run_discord_login(DiscordLoginContext& context,
                                                                          const std::string& state);

// The session in a status reply, or the page's text why there is none.
[[nodiscard]] std::expected<DiscordSession, std::string> session_from_status(const nlohmann::json& reply);

// The machine id as it may be reported: trimmed of surrounding white space, at least 10
// characters, nothing but hexadecimal digits and hyphens; else nothing.
[[nodiscard]] std::optional<std::string> reportable_machine_id(const std::optional<std::string>& raw);

// Reports the machine id for a new session; failures are logged and go no further.
void report_machine_id(HttpClient& http, const std::string& base_url, std::chrono::milliseconds timeout, Log& log,
                       const std::string& token, const std::optional<std::string>& raw_machine_id);

// The text the page gets for a login that a logout or a newer login ended.
inline constexpr std::string_view kLoginCancelled = "Login cancelled - please try again.";

}  // namespace morvik
