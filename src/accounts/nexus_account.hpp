#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"

namespace morvik {

class Clock;
class Environment;
class Log;
class SettingsStore;

inline constexpr int kNexusCallbackPort = 48521;
inline constexpr std::string_view kNexusCallbackPath = "/nexus/callback";

// The two Nexus Mods hosts: MORVIK_NEXUS_USERS_URL and MORVIK_NEXUS_API_URL, else the real ones.
struct NexusHosts {
  std::string users;
  std::string api;
};
[[nodiscard]] NexusHosts nexus_hosts(const Environment& env);

// The three client headers every Nexus Mods request carries.
[[nodiscard]] HttpHeaders nexus_client_headers();

// One login's PKCE values (RFC 7636, S256) and state, all base64url without padding.
struct PkceLogin {
  std::string verifier;   // 32 random bytes: 43 characters
  std::string challenge;  // SHA-256 of the verifier's characters: 43 characters
  std::string state;      // 16 random bytes: 22 characters
};
[[nodiscard]] std::optional<PkceLogin> new_pkce_login();
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);
[[nodiscard]] std::string nexus_redirect_uri(int port);
[[nodiscard]] std::string nexus_authorize_url(const NexusHosts& hosts, const PkceLogin& login, const std::string& redirect_uri);

// What the Nexus calls need. `http` must not follow redirects: the Bearer token goes to the Nexus
// hosts only, never on to wherever a redirect points.
struct NexusContext {
  HttpClient& http;
  NexusHosts hosts;
  SettingsStore& settings;
  Clock& clock;
  Log& log;
  std::chrono::milliseconds timeout{15'000};
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// POST {users}/oauth/token with the pairs; the parsed reply (null for a body that is not JSON) or
// the error text.
[[nodiscard]] std::expected<nlohmann::json, std::string> nexus_token_request(const NexusContext& nexus, const FormPairs& pairs);

// The `nexusOauth` value of a token reply: the access token, the refresh token (or the fallback)
// and the expiry (now + expires_in, else six hours). A reply without an access token, or with a
// token that holds a control character, gives the reason instead (English, without the token).
[[nodiscard]] std::expected<nlohmann::json, std::string> nexus_oauth_value(const nlohmann::json& reply,
                                                                           const std::string& fallback_refresh,
                                                                           std::int64_t now_ms);

// The user-info reply as the stored `nexusUser` (name, isPremium, profileUrl), or the error text.
[[nodiscard]] std::expected<nlohmann::json, std::string> nexus_user_info(const NexusContext& nexus, const std::string& token);

// The stored access token, refreshed first when it has less than a minute left or cannot be
// passed on; none when no account is linked or no usable token is left. A failed refresh (an
// error, or a reply without a usable access token) is logged and the old token given.
[[nodiscard]] std::optional<std::string> valid_access_token(const NexusContext& nexus);

// The direct download address of one file (premium accounts only), or the error text.
[[nodiscard]] std::expected<std::string, std::string> nexus_download_link(const NexusContext& nexus, const std::string& token,
                                                                          std::int64_t mod_id, std::int64_t file_id);

// The Nexus file of `mod_id` whose archive has this MD5 (the API's md5_search): exactly one, or the
// player's error text.
[[nodiscard]] std::expected<std::int64_t, std::string> nexus_hash_lookup(const NexusContext& nexus, const std::string& token,
                                                                         std::string_view md5, std::int64_t mod_id);

// The page the browser shows after the callback.
[[nodiscard]] std::string nexus_callback_page(bool success, std::string_view message);

// What one request to the loopback listener means.
struct NexusCallback {
  enum class Kind { other, code, failure };
  Kind kind = Kind::other;  // other: not the callback (answered 404, the wait goes on)
  std::string value;        // the authorization code, or the failure text
};
[[nodiscard]] NexusCallback read_nexus_callback(std::string_view request, std::string_view expected_state);

// One login through the browser: the loopback listener, the authorize page, the code, the token
// exchange with the PKCE verifier and the user info. Tokens and user are stored together once the
// user info succeeded, so a failure leaves the account that was linked before. Gives the stored
// user, or the error text (the browser has been answered either way).
struct NexusLoginRun {
  const NexusContext& nexus;
  int port = kNexusCallbackPort;  // 0: any free port (tests)
  std::function<void(const std::string& url)> open_browser;
  std::chrono::milliseconds wait{300'000};
  std::chrono::milliseconds read_timeout{5'000};  // for one browser connection to send its request line
  std::stop_token stop{};
};
[[nodiscard]] std::expected<nlohmann::json, std::string> run_nexus_login(const NexusLoginRun& run);

// The listener's HTTP answers, as sent.
[[nodiscard]] std::string http_page_answer(int status, const std::string& page);
[[nodiscard]] std::string http_not_found_answer();

}  // namespace morvik
