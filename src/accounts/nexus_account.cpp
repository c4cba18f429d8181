/*
 * Signs the player in to Nexus Mods with OAuth and PKCE and makes the Nexus calls that need the
 * resulting token. run_nexus_login opens the authorize page, waits on a loopback port for the
 * browser's callback, trades the code for tokens, reads the user and stores both results in the
 * settings. valid_access_token later reads that stored entry and renews it near its expiry,
 * through the same token request and reply check as the login. The download link and hash lookups
 * take the token as a parameter and do not touch the settings. Failures travel back as text in
 * std::expected.
 */
#include "accounts/nexus_account.hpp"

#include <map>

#include "app/clock.hpp"
#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_store.hpp"
#include "common/json_text.hpp"
#include "common/launcher_identity.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/loopback_listener.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;

// Goes out with the authorize page, the code exchange and the refresh. No client secret
// accompanies it: the PKCE verifier ties the exchange to the login that began it.
constexpr std::string_view kClientId = "kveld";
constexpr std::string_view kScope = "openid profile";
// Six hours, used when a token reply gives no usable expires_in.
constexpr std::int64_t kDefaultLifetimeMs = 21'600'000;
// A token with less than a minute left counts as expired, so that it does not run out while a
// request is under way.
constexpr std::int64_t kRefreshMarginMs = 60'000;

std::string host_from(const Environment& env, const char* name, std::string_view fallback) {
  std::string value = env.get(name).value_or("");
  if (value.empty()) value = fallback;
  while (value.ends_with('/')) value.pop_back();
  return value;
}

// Serves both as a POST body and as the authorize page's query. Keys and values are encoded
// separately, so an "&" or "=" inside a value cannot start a new pair.
std::string form_body(const FormPairs& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    if (!body.empty()) body += '&';
    body += form_url_encode(key) + "=" + form_url_encode(value);
  }
  return body;
}

// Takes the list by value, so the caller's headers stay in front and the client's are appended to
// the copy.
HttpHeaders with_client_headers(HttpHeaders headers) {
  for (auto& header : nexus_client_headers()) headers.push_back(std::move(header));
  return headers;
}

// A non-object, a missing key and a value of another type give the fallback; an empty string that
// is present is returned as it is. The contains test must come first, because operator[] on a
// const object has no defined result for a missing key.
std::string text_or(const Json& object, const char* key, std::string fallback) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
  return fallback;
}

// Fit for text between tags, not for attribute values, since quotes pass through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Two digits make one byte, so "ff" becomes the byte 255. A last odd digit is dropped, and
// std::stoi throws on a pair that does not start with a number; the caller here passes a SHA-256
// in hex.
std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Form-encoded pairs ("+" is a space, %XX decoded); a later duplicate replaces an earlier one.
std::map<std::string, std::string> form_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  // Each round moves start past the next "&", and the last sets it to size + 1, which ends the
  // loop. "a=1&b" gives "a=1" from 0 to 3, then "b" from 4 to 5, then stops at 6. An empty query
  // runs one round with an empty pair, which is skipped.
  for (std::size_t start = 0; start <= query.size();) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    // The plus signs must be turned into spaces before the percent decoding, or an encoded plus
    // (%2B) would become a space too. Text that does not decode is kept with just its plus signs
    // replaced.
    const auto decode = [](std::string_view text) {
      std::string spaced(text);
      for (auto& c : spaced) {
        if (c == '+') c = ' ';
      }
      return percent_decode(spaced).value_or(spaced);
    };
    // The first "=" splits the pair, so a value may hold further ones. Without an "=", substr
    // takes the whole pair as the key and the value is empty.
    pairs[decode(pair.substr(0, equals))] = equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1));
  }
  return pairs;
}

}  // namespace

// The users host serves the authorize page, the token requests and the user info; the api host
// serves the download links and the hash search.
NexusHosts nexus_hosts(const Environment& env) {
  return NexusHosts{host_from(env, "MORVIK_NEXUS_USERS_URL", "https://users.nexusmods.com"),
                    host_from(env, "MORVIK_NEXUS_API_URL", "https://api.nexusmods.com")};
}

HttpHeaders nexus_client_headers() {
  return {{"User-Agent", "morvik-launcher/" + std::string(kLauncherVersion)},
          {"Application-Name", "morvik-launcher"},
          {"Application-Version", std::string(kLauncherVersion)}};
}

// The S256 method encodes the raw digest. The hex text is therefore turned back into 32 bytes
// first; encoding the 64 hex digits themselves would give a challenge the server cannot match.
std::string pkce_challenge(std::string_view verifier) { return base64url(bytes_of_hex(sha256_hex(verifier))); }

// The verifier's 32 random bytes need 43 base64url characters, the shortest length PKCE allows. If
// either random read fails there is no login at all, rather than one with a guessable value.
std::optional<PkceLogin> new_pkce_login() {
  const auto verifier = secure_random_bytes(32);
  const auto state = secure_random_bytes(16);
  if (!verifier || !state) return std::nullopt;
  PkceLogin login{.verifier = base64url(*verifier), .challenge = {}, .state = base64url(*state)};
  // Computed from the encoded verifier, because that text is what the server later receives and
  // hashes.
  login.challenge = pkce_challenge(login.verifier);
  return login;
}

std::string nexus_redirect_uri(int port) { return "http://127.0.0.1:" + std::to_string(port) + std::string(kNexusCallbackPath); }

// Carries the challenge but not the verifier, which first leaves the process in the code exchange.
// The state comes back in the callback, where read_nexus_callback compares it.
std::string nexus_authorize_url(const NexusHosts& hosts, const PkceLogin& login, const std::string& redirect_uri) {
  return hosts.users + "/oauth/authorize?" +
         form_body({{"response_type", "code"},
                    {"client_id", std::string(kClientId)},
                    {"redirect_uri", redirect_uri},
                    {"scope", std::string(kScope)},
                    {"state", login.state},
                    {"code_challenge", login.challenge},
                    {"code_challenge_method", "S256"}});
}

// Used for the code exchange and for the refresh; the pairs decide which. A 2xx reply whose body
// is not JSON comes back as a null value, not as an error: nexus_oauth_value then refuses it for
// lacking an access token.
std::expected<Json, std::string> nexus_token_request(const NexusContext& nexus, const FormPairs& pairs) {
  HttpRequest request{.method = "POST",
                      .url = nexus.hosts.users + "/oauth/token",
                      .headers = with_client_headers({{"content-type", "application/x-www-form-urlencoded"},
                                                      {"accept", "application/json"}}),
                      .body = form_body(pairs),
                      .timeout = nexus.timeout};
  request.max_body_bytes = 1024 * 1024;
  const auto response = nexus.http.perform(request);
  if (!response) return std::unexpected(response.error().message);
  // Parsed before the status is looked at, because an error reply may explain itself in the body
  // too.
  const Json reply = parse_json_bounded(response->body).value_or(Json());
  if (response->status < 200 || response->status > 299) {
    // The most telling text wins: error_description, then error, then the bare status. A 400 with
    // {"error":"invalid_grant"} yields "invalid_grant".
    return std::unexpected(text_or(reply, "error_description",
                                   text_or(reply, "error", "HTTP " + std::to_string(response->status) + " from Nexus")));
  }
  return reply;
}

// Turns a token reply into the object kept in the settings, with the lifetime made an absolute
// time. A refresh reply may omit the refresh token; fallback_refresh then keeps the one in use.
std::expected<Json, std::string> nexus_oauth_value(const Json& reply, const std::string& fallback_refresh, std::int64_t now_ms) {
  // The tokens end up in an Authorization header and the settings file: one with a control
  // character is refused whole. The reasons never quote a token.
  const std::string access = text_or(reply, "access_token", "");
  if (access.empty()) return std::unexpected(std::string("No access token in the token reply."));
  if (!is_passable_token(access)) return std::unexpected(std::string("The access token in the token reply is unusable."));
  const std::string refresh = text_or(reply, "refresh_token", fallback_refresh);
  if (!refresh.empty() && !is_passable_token(refresh)) {
    return std::unexpected(std::string("The refresh token in the token reply is unusable."));
  }
  // expires_in is in seconds, expiresAt in milliseconds: with now_ms 1,000,000, a value of 3600
  // gives 4,600,000. A missing, fractional or negative value leaves the default, and the upper
  // bound keeps the multiplication by 1000 within 64 bits.
  std::int64_t lifetime = kDefaultLifetimeMs;
  if (reply.is_object() && reply.contains("expires_in") && reply["expires_in"].is_number_integer() &&
      reply["expires_in"].get<std::int64_t>() >= 0 && reply["expires_in"].get<std::int64_t>() < INT64_MAX / 1000) {
    lifetime = reply["expires_in"].get<std::int64_t>() * 1000;
  }
  return Json{{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", now_ms + lifetime}};
}

// Builds the user object the page gets and the settings keep. Its name is a string in each case,
// which run_nexus_login relies on when it logs it; profileUrl takes the reply's avatar value
// unchanged, or null.
std::expected<Json, std::string> nexus_user_info(const NexusContext& nexus, const std::string& token) {
  HttpRequest request{.url = nexus.hosts.users + "/oauth/userinfo",
                      .headers = with_client_headers({{"Authorization", "Bearer " + token}}),
                      .timeout = nexus.timeout};
  request.max_body_bytes = 1024 * 1024;
  const auto response = nexus.http.perform(request);
  if (!response) return std::unexpected(response.error().message);
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("Nexus userinfo HTTP " + std::to_string(response->status));
  }
  auto reply = parse_json_bounded(response->body);
  if (!reply) return std::unexpected(reply.error());
  bool premium = false;
  if (reply->is_object() && reply->contains("membership_roles") && (*reply)["membership_roles"].is_array()) {
    // A role that is not a string simply compares unequal, so the elements need no type check.
    for (const auto& role : (*reply)["membership_roles"]) premium = premium || role == "premium";
  }
  return Json{{"name", text_or(*reply, "name", "Nexus user")},
              {"isPremium", premium},
              {"profileUrl", reply->is_object() && reply->contains("avatar") ? (*reply)["avatar"] : Json()}};
}

// Gives nothing when no login is stored. Otherwise it returns the stored token while fresh, or a
// renewed one. If the refresh fails, the old token is still returned when it can be passed on, so
// a caller must be ready for Nexus to answer 401.
std::optional<std::string> valid_access_token(const NexusContext& nexus) {
  const Json oauth = nexus.settings.get(settings_keys::kNexusOauth);
  if (!oauth.is_object() || !oauth.contains("accessToken") || !oauth["accessToken"].is_string()) return std::nullopt;
  // A stored token that cannot be passed on (emptied, or broken in an edited settings file) is
  // never sent; it is refreshed as an expired one is.
  std::optional<std::string> token;
  if (const auto& stored = oauth["accessToken"].get_ref<const std::string&>(); is_passable_token(stored)) token = stored;
  const Json expires = oauth.value("expiresAt", Json());
  const bool timed = expires.is_number_integer() && expires.get<std::int64_t>() >= 0;
  // A token without a usable expiry counts as fresh. With now_ms at 1,000,000, an expiresAt of
  // 1,060,000 is still fresh and 1,059,999 is due for a refresh.
  const bool fresh = token && (!timed || expires.get<std::int64_t>() >= nexus.clock.now_ms() + kRefreshMarginMs);
  const Json refresh = oauth.value("refreshToken", Json());
  if (fresh || !refresh.is_string()) return token;
  const auto reply = nexus_token_request(
      nexus, {{"grant_type", "refresh_token"}, {"client_id", std::string(kClientId)}, {"refresh_token", refresh.get<std::string>()}});
  // A reply without a usable access token (an error page, "{}") fails the refresh as an error does.
  auto value = reply ? nexus_oauth_value(*reply, refresh.get<std::string>(), nexus.clock.now_ms())
                     : std::expected<Json, std::string>(std::unexpected(reply.error()));
  // The settings stay untouched here, so the next call can try again with the same refresh token.
  if (!value) {
    nexus.log.write("[nexus] token refresh failed: " + value.error());
    return token;
  }
  // The whole entry is replaced, since the reply may carry a new refresh token along with the
  // access token.
  nexus.settings.set_many({{std::string(settings_keys::kNexusOauth), *value}});
  nexus.log.write("[nexus] OAuth token refreshed");
  return (*value)["accessToken"].get<std::string>();
}

std::expected<std::string, std::string> nexus_download_link(const NexusContext& nexus, const std::string& token,
                                                            std::int64_t mod_id, std::int64_t file_id) {
  HttpRequest request{.url = nexus.hosts.api + "/v1/games/skyrimspecialedition/mods/" + std::to_string(mod_id) + "/files/" +
                             std::to_string(file_id) + "/download_link.json",
                      .headers = with_client_headers({{"Authorization", "Bearer " + token}, {"accept", "application/json"}}),
                      .timeout = nexus.timeout};
  request.max_body_bytes = 1024 * 1024;
  const auto response = nexus.http.perform(request);
  if (!response) return std::unexpected(response.error().message);
  // 401 and 403 are tested before the general range, which would otherwise swallow them and lose
  // the advice to the player.
  if (response->status == 401) return std::unexpected(std::string("Nexus login expired - log in again."));
  if (response->status == 403) return std::unexpected(std::string("Nexus refused the request (premium required?)."));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("Nexus API HTTP " + std::to_string(response->status));
  }
  auto reply = parse_json_bounded(response->body);
  if (!reply) return std::unexpected(reply.error());
  // The first entry of the array is used. The empty test must precede front(), which is undefined
  // on an empty array.
  if (reply->is_array() && !reply->empty() && reply->front().is_object() && reply->front().contains("URI") &&
      reply->front()["URI"].is_string()) {
    return reply->front()["URI"].get<std::string>();
  }
  return std::unexpected(std::string("Nexus returned no download link (premium account required)."));
}

// Finds the file id of the archive with this MD5 within one mod. It succeeds only when the
// matching entries agree on a single id; none and several give the same error.
std::expected<std::int64_t, std::string> nexus_hash_lookup(const NexusContext& nexus, const std::string& token,
                                                          std::string_view md5, std::int64_t mod_id) {
  HttpRequest request{.url = nexus.hosts.api + "/v1/games/skyrimspecialedition/mods/md5_search/" + std::string(md5) + ".json",
                      .headers = with_client_headers({{"Authorization", "Bearer " + token}, {"accept", "application/json"}}),
                      .timeout = nexus.timeout};
  request.max_body_bytes = 4 * 1024 * 1024;
  const auto response = nexus.http.perform(request);
  if (!response) return std::unexpected(response.error().message);
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("Wyszukiwanie archiwum Nexus zwróciło HTTP " + std::to_string(response->status) + ".");
  }
  auto reply = parse_json_bounded(response->body);
  if (!reply) return std::unexpected(reply.error());
  const std::string none = "Nexus nie zwrócił jednego zgodnego archiwum.";
  if (!reply->is_array()) return std::unexpected(none);
  // A set, so that repeated entries count once: ids 42 and 42 give 42, while 42 and 43 are
  // ambiguous and fail.
  std::set<std::int64_t> found;
  for (const auto& element : *reply) {
    if (!element.is_object()) continue;
    // Either branch yields a temporary, whose life the const reference extends to the end of the
    // round.
    const auto& mod = element.contains("mod") ? element["mod"] : Json();
    const auto& details = element.contains("file_details") ? element["file_details"] : Json();
    if (!mod.is_object() || !details.is_object()) continue;
    // The game's domain is compared as well, because mod ids are numbered per game and another
    // game's mod can have the same one.
    const bool same_mod = mod.contains("mod_id") && mod["mod_id"].is_number_integer() && mod["mod_id"].get<std::int64_t>() == mod_id &&
                          mod.contains("domain_name") && mod["domain_name"] == "skyrimspecialedition";
    if (!same_mod || !details.contains("file_id") || !details["file_id"].is_number_integer()) continue;
    if (const auto id = details["file_id"].get<std::int64_t>(); id >= 1) found.insert(id);
  }
  if (found.size() != 1) return std::unexpected(none);
  return *found.begin();
}

// The message shows only on failure and is escaped, since it can hold text taken from the
// callback's query or a server reply.
std::string nexus_callback_page(bool success, std::string_view message) {
  const std::string colour = success ? "#c8a25f" : "#c0564f";
  const std::string heading = success ? "Logged in to Nexus" : "Nexus login failed";
  const std::string text = success ? "This tab will close itself…" : escape_html(message);
  // Browsers may refuse to let a script close a tab it did not open. If the tab is still there
  // after 600 ms, the note asks the player to close it.
  const std::string script =
      success ? "<script>window.close();setTimeout(function(){var n=document.getElementById(\"note\");if(n)n.textContent="
                "\"You can close this tab and return to the launcher.\"},600)</script>"
              : "";
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morvik - Nexus login</title><style>"
         "html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;"
         "background:radial-gradient(ellipse at center,#16120d 0%,#0b0906 70%);color:#d8cdb8;font-family:Georgia,serif;"
         "text-align:center}h1{color:" + colour + ";font-weight:normal;letter-spacing:.12em;text-transform:uppercase;"
         "font-size:1.4rem}p{color:#857a66}</style></head><body><div><h1>" + heading + "</h1><p id=\"note\">" + text +
         "</p></div>" + script + "</body></html>";
}

// Sorts one browser request: another path is not the callback, while the callback path yields
// either a failure with its text or the authorization code.
NexusCallback read_nexus_callback(std::string_view request, std::string_view expected_state) {
  // The target is the request line's second word; only an origin-form target ("/…") is read, so
  // "@host/…" can never make the address point elsewhere.
  const auto line_end = request.find_first_of("\r\n");
  // Without a line end, find_first_of gives npos and substr takes the whole request as the line.
  const std::string_view line = request.substr(0, line_end);
  const auto first_space = line.find(' ');
  std::string_view target = "/";
  if (first_space != std::string_view::npos) {
    const auto rest = line.substr(first_space + 1);
    // "GET /path?code=a HTTP/1.1" leaves "/path?code=a"; a line with no second space leaves its
    // whole remainder.
    target = rest.substr(0, rest.find(' '));
  }
  if (!target.starts_with('/')) return {};
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path != kNexusCallbackPath) return {};
  const auto pairs = form_pairs(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  const auto value = [&pairs](const char* key) -> const std::string* {
    const auto it = pairs.find(key);
    return it == pairs.end() ? nullptr : &it->second;
  };
  // Looked at before state and code, so the player reads the reported reason instead of a
  // complaint about a missing code.
  if (const auto* error = value("error")) {
    const auto* description = value("error_description");
    return {NexusCallback::Kind::failure, "Nexus reported: " + (description ? *description : *error)};
  }
  const auto* state = value("state");
  // The state must be the one made for this login; a callback left over from an earlier attempt
  // does not match and its code is not used.
  if (state == nullptr || *state != expected_state) {
    return {NexusCallback::Kind::failure, "OAuth state mismatch - start the login again from the launcher."};
  }
  const auto* code = value("code");
  if (code == nullptr) return {NexusCallback::Kind::failure, "The Nexus reply carried no authorization code."};
  return {NexusCallback::Kind::code, *code};
}

// Content-Length counts bytes, as size() does: the "…" in the success page is one character but
// three bytes in UTF-8.
std::string http_page_answer(int status, const std::string& page) {
  const std::string reason = status == 200 ? "200 OK" : "400 Bad Request";
  return "HTTP/1.1 " + reason + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string http_not_found_answer() { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; }

// Blocks its thread until the login succeeds, fails or runs out of time. The settings are written
// only near the end, so a failure on the way leaves a previously stored account as it was.
std::expected<Json, std::string> run_nexus_login(const NexusLoginRun& run) {
  const auto login = new_pkce_login();
  if (!login) return std::unexpected(std::string("Cannot start the login: no secure random numbers."));
  // Opened before the browser, so that the callback finds a listener however fast it arrives.
  auto listener = LoopbackListener::open(run.port);
  if (!listener) {
    return std::unexpected("Port " + std::to_string(run.port) + " is already in use - close whatever is using it and try again.");
  }
  // Built once and used twice: OAuth requires the code exchange to repeat the redirect address of
  // the authorize request exactly.
  const std::string redirect_uri = nexus_redirect_uri(listener->port());
  if (run.open_browser) run.open_browser(nexus_authorize_url(run.nexus.hosts, *login, redirect_uri));

  // One deadline for the whole wait; stray requests answered in the loop do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + run.wait;
  std::optional<LoopbackListener::Connection> browser;
  std::string code;
  while (!browser) {
    auto connection = listener->next(deadline, run.stop, run.read_timeout);
    if (!connection) return std::unexpected(std::string("Nexus login timed out - try again."));
    const NexusCallback callback = read_nexus_callback(connection->request(), login->state);
    if (callback.kind == NexusCallback::Kind::other) {
      connection->answer(http_not_found_answer());  // a page icon and the like
      continue;
    }
    // A failed callback ends the login at once instead of waiting for another; a retry starts with
    // a new verifier and state.
    if (callback.kind == NexusCallback::Kind::failure) {
      connection->answer(http_page_answer(400, nexus_callback_page(false, callback.value)));
      return std::unexpected(callback.value);
    }
    code = callback.value;
    // The connection is kept open and unanswered, so the page can show how the token exchange
    // ended, not merely that a code arrived.
    browser.emplace(std::move(*connection));
  }

  // From here on each return goes through finish, which answers the waiting browser and passes the
  // outcome on unchanged. A plain return would leave the tab without its page.
  const auto finish = [&browser](const std::expected<Json, std::string>& outcome) {
    browser->answer(http_page_answer(200, nexus_callback_page(outcome.has_value(), outcome ? "" : outcome.error())));
    return outcome;
  };
  const auto reply = nexus_token_request(run.nexus, {{"grant_type", "authorization_code"},
                                                     {"client_id", std::string(kClientId)},
                                                     {"code", code},
                                                     {"redirect_uri", redirect_uri},
                                                     {"code_verifier", login->verifier}});
  if (!reply) return finish(std::unexpected(reply.error()));
  // No fallback refresh token here: a new login must not inherit one from an earlier account.
  const auto oauth = nexus_oauth_value(*reply, "", run.nexus.clock.now_ms());
  if (!oauth) return finish(std::unexpected(oauth.error()));
  auto user = nexus_user_info(run.nexus, (*oauth)["accessToken"].get<std::string>());
  if (!user) return finish(std::unexpected(user.error()));
  // Tokens and user are stored in one call, after both are known, so that the two entries belong
  // to the same account.
  run.nexus.settings.set_many({{std::string(settings_keys::kNexusOauth), *oauth}, {std::string(settings_keys::kNexusUser), *user}});
  run.nexus.log.write("[nexus] OAuth login as " + (*user)["name"].get<std::string>() +
                      " (premium: " + ((*user)["isPremium"] == true ? "true" : "false") + ")");
  return finish(*user);
}

}  // namespace morvik
