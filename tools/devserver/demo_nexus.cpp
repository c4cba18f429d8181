/*
 * Imitates the Nexus Mods sign-in and file lookups for a local demo server. A login passes through
 * three maps: the authorize page stores a ticket, approval trades it for a code, and the token
 * route trades the code for tokens that remember whether the account is premium. The user,
 * download and MD5 routes then look up the bearer token. All handlers share one in-memory state
 * behind a mutex, so logins are lost when the server goes away.
 */
#include "demo_nexus.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "common/sha256.hpp"

namespace {

using nlohmann::json;

struct PendingLogin {
  std::string redirect_uri;
  std::string state;
  std::string challenge;
};

// Every access to the maps and the counter must hold the mutex, since the server may run handlers
// on several threads at once.
struct NexusState {
  std::mutex mutex;
  std::map<std::string, PendingLogin> tickets;     // authorize page → approval
  std::map<std::string, std::pair<std::string, bool>> codes;  // code → (challenge, premium)
  std::map<std::string, bool> tokens;               // access or refresh token → premium
  int counter = 0;
};

// PKCE's S256 method encodes the raw SHA-256 digest, not its hex text. The 64 hex digits are
// therefore turned back into 32 bytes first, two at a time: "4a" becomes the byte 74.
std::string challenge_of(const std::string& verifier) {
  const std::string hex = morvik::sha256_hex(verifier);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return morvik::base64url(bytes);
}

std::string bearer(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // "Bearer abc" loses its first 7 characters and gives "abc". A missing header or another scheme
  // gives an empty string, which matches no stored token, as those all start with "demo-".
  return header.starts_with("Bearer ") ? header.substr(7) : std::string();
}

}  // namespace

void add_nexus_routes(httplib::Server& server, const std::string& base, std::vector<DemoNexusFile> files) {
  // Each handler captures a copy of this pointer, which keeps the state alive after the function
  // returns.
  auto state = std::make_shared<NexusState>();
  const std::string root = base + "/nexus";
  server.Get(root + "/oauth/authorize", [state, root](const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    // Only the launcher's loopback listener may receive a code.
    if (!redirect.starts_with("http://127.0.0.1:") || req.get_param_value("code_challenge_method") != "S256") {
      res.status = 400;
      res.set_content("bad authorize request", "text/plain");
      return;
    }
    std::string ticket;
    {
      const std::scoped_lock lock(state->mutex);
      // Tickets and codes draw on the same counter, so a first login gets ticket t1 and then
      // demo-code-2. The increment needs the lock to keep the numbers unique.
      ticket = "t" + std::to_string(++state->counter);
      state->tickets[ticket] = {redirect, req.get_param_value("state"), req.get_param_value("code_challenge")};
    }
    const std::string approve = root + "/oauth/approve?ticket=" + ticket;
    res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Demo Nexus</title><h1>Demo Nexus Mods</h1>"
                    "<p><a id=\"premium\" href=\"" + approve + "&account=premium\">Zaloguj jako Demo Premium</a></p>"
                    "<p><a id=\"free\" href=\"" + approve + "&account=free\">Zaloguj jako Demo Free</a></p>",
                    "text/html");
  });
  server.Get(root + "/oauth/approve", [state](const httplib::Request& req, httplib::Response& res) {
    const std::scoped_lock lock(state->mutex);
    const auto it = state->tickets.find(req.get_param_value("ticket"));
    if (it == state->tickets.end()) {
      res.status = 404;
      return;
    }
    const std::string code = "demo-code-" + std::to_string(++state->counter);
    // Only "free" gives a free account; a missing or unknown account value counts as premium. The
    // challenge moves along with the code, to be checked at the token route.
    state->codes[code] = {it->second.challenge, req.get_param_value("account") != "free"};
    res.set_redirect(it->second.redirect_uri + "?code=" + code + "&state=" + it->second.state);
    // Erased only after the redirect has read the ticket's fields through the iterator. A ticket
    // works once, so following the approval link again gives 404.
    state->tickets.erase(it);
  });
  server.Post(root + "/oauth/token", [state](const httplib::Request& req, httplib::Response& res) {
    const std::scoped_lock lock(state->mutex);
    bool premium = false;
    if (req.get_param_value("grant_type") == "authorization_code") {
      const auto it = state->codes.find(req.get_param_value("code"));
      // The end check has to come first, because the challenge comparison dereferences the
      // iterator. The verifier must hash to the challenge given at the authorize page.
      if (it == state->codes.end() || challenge_of(req.get_param_value("code_verifier")) != it->second.first) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"The demo Nexus refused the code."})", "application/json");
        return;
      }
      // The flag is copied out before the erase invalidates the iterator; with the code gone, it
      // cannot be exchanged again.
      premium = it->second.second;
      state->codes.erase(it);
    } else {
      // Any grant type other than authorization_code ends up here. The old refresh token stays in
      // the map and can be used again.
      const auto it = state->tokens.find(req.get_param_value("refresh_token"));
      if (it == state->tokens.end()) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      premium = it->second;
    }
    const std::string access = "demo-access-" + morvik::secure_random_hex(8).value_or("0");
    const std::string refresh = "demo-refresh-" + morvik::secure_random_hex(8).value_or("0");
    // Both tokens carry the flag, so a later refresh keeps the same kind of account.
    state->tokens[access] = premium;
    state->tokens[refresh] = premium;
    res.set_content(json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}}.dump(), "application/json");
  });
  server.Get(root + "/oauth/userinfo", [state](const httplib::Request& req, httplib::Response& res) {
    const std::scoped_lock lock(state->mutex);
    const auto it = state->tokens.find(bearer(req));
    if (it == state->tokens.end()) {
      res.status = 401;
      return;
    }
    const bool premium = it->second;
    res.set_content(json{{"name", premium ? "Demo Premium" : "Demo Free"},
                         {"membership_roles", premium ? json{"member", "premium"} : json{"member"}},
                         {"avatar", nullptr}}
                        .dump(),
                    "application/json");
  });
  server.Get(root + R"(/v1/games/skyrimspecialedition/mods/(\d+)/files/(\d+)/download_link.json)",
             [state, files](const httplib::Request& req, httplib::Response& res) {
               const std::scoped_lock lock(state->mutex);
               const auto token = state->tokens.find(bearer(req));
               if (token == state->tokens.end()) {
                 res.status = 401;
                 return;
               }
               // An unknown token gives 401 and a known free account 403, so a client can tell a
               // lost login from a missing membership.
               if (!token->second) {
                 res.status = 403;
                 res.set_content(R"({"message":"Premium membership required"})", "application/json");
                 return;
               }
               const auto file = std::ranges::find_if(files, [&](const DemoNexusFile& f) {
                 // The ids are compared as text, so a request for mod 007 does not match mod 7,
                 // and very long digits cannot overflow.
                 return std::to_string(f.mod_id) == req.matches[1].str() && std::to_string(f.file_id) == req.matches[2].str();
               });
               if (file == files.end()) {
                 res.status = 404;
                 return;
               }
               res.set_content(json::array({json{{"name", "Demo CDN"}, {"short_name", "demo"}, {"URI", file->url}}}).dump(),
                               "application/json");
             });
  server.Get(root + R"(/v1/games/skyrimspecialedition/mods/md5_search/([0-9a-fA-F]+)\.json)",
             [state, files](const httplib::Request& req, httplib::Response& res) {
               {
                 // Only the token lookup needs the lock. The file list is this handler's own copy
                 // and is never changed, so the search runs without it.
                 const std::scoped_lock lock(state->mutex);
                 if (!state->tokens.contains(bearer(req))) {
                   res.status = 401;
                   return;
                 }
               }
               json found = json::array();
               for (const DemoNexusFile& file : files) {
                 // Letter case counts in this comparison. Several files with the same MD5 are all
                 // returned, so two matches give an array of two.
                 if (file.md5 != req.matches[1].str()) continue;
                 found.push_back(json{{"mod", {{"mod_id", file.mod_id}, {"domain_name", "skyrimspecialedition"}}},
                                      {"file_details", {{"file_id", file.file_id}, {"file_name", file.name}, {"md5", file.md5}}}});
               }
               // No match is answered with 404 and a message, not with an empty array.
               if (found.empty()) {
                 res.status = 404;
                 res.set_content(R"({"message":"No File found."})", "application/json");
                 return;
               }
               res.set_content(found.dump(), "application/json");
             });
}
