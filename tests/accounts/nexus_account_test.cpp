#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <thread>

#include "accounts/nexus_account.hpp"
#include "api/server_api.hpp"
#include "app/settings_keys.hpp"
#include "common/text.hpp"
#include "mo2/downloads.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NexusLogin, PkceValuesAndTheAuthorizeAddress) {
  // Worked out independently: base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()), unpadded.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"), "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
  // PKCE asks for verifiers of 43 to 128 characters, but the challenge function hashes whatever it
  // is given, so one letter is enough as a second vector.
  EXPECT_EQ(pkce_challenge("a"), "ypeBEsobvcr6wjGzmiPcTaeG7_gUfE5yuYB3ha_uSLs");
  const auto login = new_pkce_login().value();
  // 43 is the length of 32 bytes in unpadded base64url, and also the shortest verifier PKCE
  // allows.
  EXPECT_EQ(login.verifier.size(), 43u);
  EXPECT_EQ(login.challenge, pkce_challenge(login.verifier));
  // 22 characters are what 16 bytes take in unpadded base64url.
  EXPECT_EQ(login.state.size(), 22u);
  // The state ties a callback to one login, so two logins must not share it.
  EXPECT_NE(new_pkce_login()->state, login.state);
  // Fixed values make the whole address comparable. The redirect address sits inside a query, so
  // its colons and slashes must come out as %3A and %2F, while the space in the scope becomes a
  // plus.
  const PkceLogin fixed{.verifier = "v", .challenge = "c", .state = "s"};
  EXPECT_EQ(nexus_authorize_url({"https://users.example", "x"}, fixed, nexus_redirect_uri(48521)),
            "https://users.example/oauth/authorize?response_type=code&client_id=kveld&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
            "48521%2Fnexus%2Fcallback&scope=openid+profile&state=s&code_challenge=c&code_challenge_method=S256");
}

TEST(NexusLogin, CallbackRequestsAndPages) {
  struct Case {
    std::string request;
    NexusCallback::Kind kind;
    // The decoded code for Kind::code, the message for Kind::failure, and empty for Kind::other.
    std::string value;
  };
  // The rows pin the order of the checks. An error is reported even when no state came with it, a
  // missing or different state is refused before the code is used, and only then is a missing code
  // named. With a repeated parameter the last one counts, so code=old is dropped and a%2Bb decodes
  // to a+b. A plus sign in a value means a space, as in the access_denied text.
  const std::vector<Case> cases = {
      {"GET /favicon.ico HTTP/1.1\r\n", NexusCallback::Kind::other, ""},
      {"GET @evil.example/nexus/callback?code=c&state=S HTTP/1.1\r\n", NexusCallback::Kind::other, ""},
      {"", NexusCallback::Kind::other, ""},
      {"GET /nexus/callback?error=access_denied&error_description=The+user+denied+access&state=S HTTP/1.1\r\n",
       NexusCallback::Kind::failure, "Nexus reported: The user denied access"},
      {"GET /nexus/callback?error=server_error HTTP/1.1\r\n", NexusCallback::Kind::failure, "Nexus reported: server_error"},
      {"GET /nexus/callback?code=c&state=T HTTP/1.1\r\n", NexusCallback::Kind::failure,
       "OAuth state mismatch - start the login again from the launcher."},
      {"GET /nexus/callback?code=c HTTP/1.1\r\n", NexusCallback::Kind::failure,
       "OAuth state mismatch - start the login again from the launcher."},
      {"GET /nexus/callback?state=S HTTP/1.1\r\n", NexusCallback::Kind::failure, "The Nexus reply carried no authorization code."},
      {"GET /nexus/callback?code=old&state=S&code=a%2Bb HTTP/1.1\r\n", NexusCallback::Kind::code, "a+b"},
  };
  for (const auto& c : cases) {
    // "S" is the state the launcher expects, so state=T is a mismatch.
    const auto callback = read_nexus_callback(c.request, "S");
    EXPECT_EQ(callback.kind, c.kind) << c.request;
    EXPECT_EQ(callback.value, c.value) << c.request;
  }
  // The note can carry text taken from the callback address, so it has to be escaped before it
  // goes into the page.
  EXPECT_THAT(nexus_callback_page(false, "a<b>&c"), HasSubstr("<p id=\"note\">a&lt;b&gt;&amp;c</p>"));
  EXPECT_THAT(nexus_callback_page(true, ""), HasSubstr("Logged in to Nexus"));
  const std::string page = "<p>x</p>";
  // Content-Length counts the body alone: <p>x</p> is 8 bytes.
  EXPECT_EQ(http_page_answer(400, page), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n<p>x</p>");

  // Without expires_in the token is given six hours: 1000 + 21,600,000 ms. With no refresh token
  // in the reply and none from before, the stored one is empty.
  EXPECT_EQ(nexus_oauth_value(json{{"access_token", "a"}}, "", 1000).value(),
            (json{{"accessToken", "a"}, {"refreshToken", ""}, {"expiresAt", 1000 + 21'600'000}}));
  // expires_in is in seconds and expiresAt in milliseconds, so 3600 counted from time 0 gives
  // 3,600,000.
  EXPECT_EQ(nexus_oauth_value(json{{"access_token", "a"}, {"expires_in", 3600}}, "old", 0).value()["expiresAt"], 3'600'000);
  // A refresh token in the reply wins over the previous one.
  EXPECT_EQ(nexus_oauth_value(json{{"access_token", "a"}, {"refresh_token", "new"}}, "old", 0).value()["refreshToken"], "new");
}

// Token replies that must never be stored, and why (the reason never quotes a token).
struct RefusedTokenReply {
  // Sent byte for byte through FakeNexus::token_body.
  std::string body;
  // The exact error a login gives, and the end of the log line a failed refresh writes.
  std::string reason;
};
const std::vector<RefusedTokenReply> kRefusedTokenReplies = {
    {"<html>", "No access token in the token reply."},
    {"{}", "No access token in the token reply."},
    {R"({"access_token":""})", "No access token in the token reply."},
    {R"({"access_token":42})", "No access token in the token reply."},
    {R"({"access_token":"bad\r\nX-Injected: 1"})", "The access token in the token reply is unusable."},
    {R"({"access_token":"bad\u0000"})", "The access token in the token reply is unusable."},
    {R"({"access_token":"bad\u007f"})", "The access token in the token reply is unusable."},
    {R"({"access_token":"fine","refresh_token":"bad\nrefresh"})", "The refresh token in the token reply is unusable."},
};

// Nexus Mods as the launcher meets it: the users host (token, user info) and the API host.
class FakeNexus {
 public:
  // The handlers run on the server's threads while the test runs on its own, so the recorded
  // requests are guarded by m_mutex.
  FakeNexus() {
    m_server.server().Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      m_token_requests.push_back(req.body);
      m_headers = req.get_header_value("Application-Name");
      // Plays the server's half of PKCE: the verifier sent with the code must hash to the
      // challenge seen in the authorize address. A refresh carries no verifier and skips the
      // check.
      if (req.get_param_value("grant_type") == "authorization_code" &&
          pkce_challenge(req.get_param_value("code_verifier")) != challenge) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"PKCE verification failed"})", "application/json");
        return;
      }
      // token_body takes precedence because replies such as <html> cannot be built as a json
      // value.
      res.set_content(token_body.empty() ? token_reply.dump() : token_body, "application/json");
    });
    m_server.server().Get("/oauth/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      m_bearers.push_back(req.get_header_value("Authorization"));
      // The body stays valid whatever the status, so a test that sets 500 shows that the status
      // alone makes the login fail.
      res.status = userinfo_status;
      // The "premium" role is what becomes isPremium, and avatar becomes profileUrl.
      res.set_content(R"({"name":"Demo","membership_roles":["member","premium"],"avatar":"https://a.example/x.png"})",
                      "application/json");
    });
    // Any mod and file number gets the same reply, and the bearer token is not looked at. The
    // tests choose the outcome through link_status and link_body.
    m_server.server().Get(R"(/v1/games/skyrimspecialedition/mods/(\d+)/files/(\d+)/download_link.json)",
                          [this](const httplib::Request&, httplib::Response& res) {
                            const std::scoped_lock lock(m_mutex);
                            res.status = link_status;
                            res.set_content(link_body, "application/json");
                          });
  }
  // One server plays both hosts, which works because their paths do not overlap.
  [[nodiscard]] NexusHosts hosts() const { return {m_server.url(), m_server.url()}; }
  // Gives a copy made under the lock, so the caller can go through it while the server is still
  // running.
  std::vector<std::string> token_requests() {
    const std::scoped_lock lock(m_mutex);
    return m_token_requests;
  }

  // Filled in by NexusAccount::login() from the authorize address. It must be set before the code
  // is exchanged, or the token request is answered with 400.
  std::string challenge;
  json token_reply = {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}, {"expires_in", 3600}};
  std::string token_body;  // sent as it is in place of token_reply when set
  int userinfo_status = 200;
  int link_status = 200;
  std::string link_body = R"([{"URI":"https://cdn.example/a.7z"}])";
  // The Application-Name header of the latest token request; each request overwrites it.
  std::string m_headers;

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_token_requests;
  std::vector<std::string> m_bearers;
  // Declared last and so destroyed first, while the mutex and the vectors its handlers use still
  // exist.
  test::FakeHttpServer m_server;
};

// The browser's side of a connection: BSD sockets, or Winsock's (started by sockets_ready()).
#ifdef _WIN32
using Socket = SOCKET;
// Winsock has to be started before the first socket is opened. If that fails, the invalid handle
// makes the later calls on it fail too.
Socket open_socket() { return test::sockets_ready() ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET; }
void close_socket(Socket fd) { ::closesocket(fd); }
// Winsock never raises a signal for a peer that has gone.
int send_all(Socket fd, const std::string& bytes) { return ::send(fd, bytes.data(), static_cast<int>(bytes.size()), 0); }
int receive(Socket fd, char* buffer, std::size_t size) { return ::recv(fd, buffer, static_cast<int>(size), 0); }
#else
using Socket = int;
Socket open_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
void close_socket(Socket fd) { ::close(fd); }
// Without MSG_NOSIGNAL, writing to a connection the listener has already closed would raise
// SIGPIPE and end the whole test program.
ssize_t send_all(Socket fd, const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
ssize_t receive(Socket fd, char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); }
#endif

// Port and address are stored in network byte order, hence htons and htonl.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends `request` to the listener as a browser would and gives the answer.
std::string browse(int port, const std::string& request) {
  const Socket fd = open_socket();
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
  (void)!send_all(fd, request);
  std::string answer;
  char buffer[4096];
  // Reads until the listener closes the connection (0) or an error comes (negative), and pays no
  // heed to Content-Length. A listener that kept the connection open would hold this loop. The
  // type is auto because the two platforms' receive() differ in what they return.
  for (auto got = receive(fd, buffer, sizeof buffer); got > 0; got = receive(fd, buffer, sizeof buffer)) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  close_socket(fd);
  return answer;
}

class NexusAccount : public ::testing::Test {
 protected:
  // Joins the real app's HTTP client, settings, clock and log to the fake hosts, so that what a
  // login stores can be read back through t.
  NexusContext context() {
    return NexusContext{.http = t.app().api_http(), .hosts = nexus.hosts(), .settings = t.app().settings(),
                        .clock = t.app().clock(), .log = t.app().log()};
  }
  // A login whose "browser" first asks for a page icon, opens a connection that sends nothing,
  // then follows the redirect with `query` (the state filled in unless the query has one).
  std::expected<json, std::string> login(const std::string& query, std::string* page = nullptr) {
    const NexusContext nexus_context = context();
    // Lives outside the callback so that it can be joined once the run is over.
    std::thread browser;
    // Port 0 lets the system pick a free one, so the browser has to learn the real port from
    // redirect_uri. The short read timeout matters for the silent connection: the listener must
    // give up on it well within the 10 seconds of the whole wait.
    const NexusLoginRun run{.nexus = nexus_context,
                            .port = 0,
                            .open_browser =
                                [&](const std::string& url) {
                                  const auto params = url.substr(url.find('?') + 1);
                                  std::string state;
                                  int port = 0;
                                  for (std::size_t at = 0; at < params.size();) {
                                    auto end = params.find('&', at);
                                    // The last pair has no & after it. Its end is set to the
                                    // length of the string, and the next step then moves past it
                                    // and ends the loop.
                                    if (end == std::string::npos) end = params.size();
                                    const auto pair = params.substr(at, end - at);
                                    const auto value = percent_decode(pair.substr(pair.find('=') + 1)).value_or("");
                                    if (pair.starts_with("state=")) state = value;
                                    // Handed to the fake server before the browser thread starts,
                                    // and so before any code can be exchanged.
                                    if (pair.starts_with("code_challenge=")) nexus.challenge = value;
                                    if (pair.starts_with("redirect_uri=")) port = std::stoi(value.substr(value.rfind(':') + 1));
                                    at = end + 1;
                                  }
                                  // The requests block until the listener answers, so they run on
                                  // a thread and the callback can return. Captures are copies
                                  // because state and port are gone once it does.
                                  browser = std::thread([=] {
                                    // A request for another path must be answered without ending
                                    // the login, or the callback below would find no listener.
                                    EXPECT_EQ(browse(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"),
                                              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                                    const Socket silent = open_socket();  // a preconnect
                                    sockaddr_in address = loopback(port);
                                    (void)::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
                                    // A query with its own state is sent unchanged, which is how a
                                    // test forges one.
                                    const std::string full = query.find("state=") == std::string::npos ? query + "&state=" + state : query;
                                    const std::string answer = browse(port, "GET /nexus/callback?" + full + " HTTP/1.1\r\nHost: x\r\n\r\n");
                                    // Kept open until the callback has been answered, so the
                                    // listener has to serve another connection while this one
                                    // stays silent.
                                    close_socket(silent);
                                    if (page) *page = answer;
                                  });
                                },
                            .wait = 10s,
                            .read_timeout = 300ms};
    auto result = run_nexus_login(run);
    // The callback may not have run, in which case there is nothing to join. Joining also makes
    // sure *page is written before the caller reads it, and a std::thread destroyed while joinable
    // would end the program.
    if (browser.joinable()) browser.join();
    return result;
  }

  // Declared before the app and so destroyed after it.
  FakeNexus nexus;
  test::TestApp t;
};

TEST_F(NexusAccount, ALoginWithPkceStoresTokensAndUserTogether) {
  std::string page;
  const auto user = login("code=the-code", &page);
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ(*user, (json{{"name", "Demo"}, {"isPremium", true}, {"profileUrl", "https://a.example/x.png"}}));
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("Logged in to Nexus"));
  const json oauth = t.app().settings().get(settings_keys::kNexusOauth);
  EXPECT_EQ(oauth["accessToken"], "access-1");
  EXPECT_EQ(oauth["refreshToken"], "refresh-1");
  // The app's own command must give the same user that the login returned, which shows it was
  // stored.
  EXPECT_EQ(t.call("nexus_get_user").value(), *user);
  const auto requests = nexus.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Only the start is compared, since the port in redirect_uri changes from run to run.
  EXPECT_THAT(requests[0], StartsWith("grant_type=authorization_code&client_id=kveld&code=the-code&redirect_uri="));
  EXPECT_EQ(nexus.m_headers, "morvik-launcher");
  const std::string log = test::read_file(t.app().log().file());
  EXPECT_THAT(log, HasSubstr("[nexus] OAuth login as Demo (premium: true)"));
  // Neither the authorization code nor the access token may end up in the log.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("the-code")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("access-1")));

  EXPECT_EQ(t.call("nexus_logout").value(), (json{{"success", true}}));
  // After a logout the user is null, not an error.
  EXPECT_EQ(t.call("nexus_get_user").value(), nullptr);
}

TEST_F(NexusAccount, FailuresAnswerTheBrowserAndKeepThePreviousAccount) {
  // An earlier account gives the failed logins something they could wrongly overwrite.
  t.app().settings().set_many({{std::string(settings_keys::kNexusUser), json{{"name", "Before"}}}});
  std::string page;
  // The mismatch is found while the browser is still waiting, so the page itself can carry status
  // 400.
  EXPECT_EQ(login("code=c&state=forged", &page).error(), "OAuth state mismatch - start the login again from the launcher.");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(login("error=access_denied&error_description=The+user+denied+access", &page).error(),
            "Nexus reported: The user denied access");
  EXPECT_THAT(page, HasSubstr("The user denied access"));

  // Here the callback is good and the tokens arrive, but reading the user fails. The browser gets
  // status 200 with a page that tells of the failure, and since tokens and user are stored
  // together, neither is written.
  nexus.userinfo_status = 500;
  EXPECT_EQ(login("code=c", &page).error(), "Nexus userinfo HTTP 500");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("Nexus login failed"));
  EXPECT_EQ(t.app().settings().get(settings_keys::kNexusUser), (json{{"name", "Before"}}));
  EXPECT_EQ(t.app().settings().get(settings_keys::kNexusOauth), nullptr) << "no half-stored account";

  nexus.userinfo_status = 200;
  nexus.token_reply = json{{"token_type", "bearer"}};
  EXPECT_EQ(login("code=c").error(), "No access token in the token reply.");
  for (const auto& c : kRefusedTokenReplies) {
    nexus.token_body = c.body;
    const auto refused = login("code=c");
    // Folding success into a string makes a wrongly accepted reply show up as a plain mismatch;
    // calling error() on a result that holds a value is not allowed.
    EXPECT_EQ(refused.has_value() ? std::string("logged in") : refused.error(), c.reason) << c.body;
    EXPECT_EQ(t.app().settings().get(settings_keys::kNexusOauth), nullptr) << c.body;
  }
  // The refused values begin with "bad", so finding that word would mean a reason or log line had
  // quoted a token.
  EXPECT_THAT(test::read_file(t.app().log().file()), ::testing::Not(HasSubstr("bad")));
}

TEST_F(NexusAccount, TokensAreRefreshedAMinuteBeforeTheyExpire) {
  // Read once, so both expiry times below are measured from the same moment. 120,000 ms lies
  // beyond the one-minute margin and 30,000 ms within it.
  const std::int64_t now = t.app().clock().now_ms();
  t.app().settings().set_many({{std::string(settings_keys::kNexusOauth),
                                json{{"accessToken", "old"}, {"refreshToken", "r"}, {"expiresAt", now + 120'000}}}});
  EXPECT_EQ(valid_access_token(context()), "old") << "two minutes left: no refresh";
  EXPECT_TRUE(nexus.token_requests().empty());
  t.app().settings().set_many({{std::string(settings_keys::kNexusOauth),
                                json{{"accessToken", "old"}, {"refreshToken", "r"}, {"expiresAt", now + 30'000}}}});
  // Leaves out refresh_token on purpose, so the check below shows that "r" is carried over.
  nexus.token_reply = json{{"access_token", "new"}};
  EXPECT_EQ(valid_access_token(context()), "new");
  EXPECT_EQ(nexus.token_requests().back(), "grant_type=refresh_token&client_id=kveld&refresh_token=r");
  EXPECT_EQ(t.app().settings().get(settings_keys::kNexusOauth)["refreshToken"], "r") << "the old refresh token is kept";
  EXPECT_THAT(test::read_file(t.app().log().file()), HasSubstr("[nexus] OAuth token refreshed"));
  // A null value stands for no login: there is no token to give and none to refresh.
  t.app().settings().set_many({{std::string(settings_keys::kNexusOauth), nullptr}});
  EXPECT_EQ(valid_access_token(context()), std::nullopt);
}

TEST_F(NexusAccount, ARefreshWithoutAUsableTokenFailsAndKeepsTheOldOne) {
  // With 30 seconds left a refresh is due, but the old token still works. That is why a failed
  // refresh can fall back to it.
  const json expiring = {{"accessToken", "old"}, {"refreshToken", "r"}, {"expiresAt", t.app().clock().now_ms() + 30'000}};
  for (const auto& c : kRefusedTokenReplies) {
    t.app().settings().set_many({{std::string(settings_keys::kNexusOauth), expiring}});
    // Emptied in each round so that the whole log can be compared with a single line. Any extra
    // text, such as a quoted token, would fail the test.
    test::write_file(t.app().log().file(), "");
    nexus.token_body = c.body;
    EXPECT_EQ(valid_access_token(context()), "old") << c.body;
    EXPECT_EQ(t.app().settings().get(settings_keys::kNexusOauth), expiring) << c.body;
    EXPECT_EQ(test::read_file(t.app().log().file()), "[nexus] token refresh failed: " + c.reason + "\n") << c.body;
  }
  // One request per row: a refused reply is not retried.
  EXPECT_EQ(nexus.token_requests().size(), kRefusedTokenReplies.size());
}

TEST_F(NexusAccount, AStoredTokenThatCannotBePassedOnIsNeverGiven) {
  // An hour is left, so the expiry time gives no cause for a refresh. Only the stored token itself
  // can.
  const std::int64_t later = t.app().clock().now_ms() + 3'600'000;
  // Emptied by an earlier refresh, or broken in an edited settings file: refreshed when it can be.
  for (const std::string stored : {"", "old\r\nX-Injected: 1"}) {
    t.app().settings().set_many({{std::string(settings_keys::kNexusOauth), json{{"accessToken", stored}, {"expiresAt", later}}}});
    EXPECT_EQ(valid_access_token(context()), std::nullopt) << "no refresh token";
    // Makes the refresh fail. Unlike a token that is merely close to expiry, this one cannot serve
    // as a fallback, so the answer is no token at all.
    nexus.token_body = "{}";
    t.app().settings().set_many(
        {{std::string(settings_keys::kNexusOauth), json{{"accessToken", stored}, {"refreshToken", "r"}, {"expiresAt", later}}}});
    EXPECT_EQ(valid_access_token(context()), std::nullopt) << "the refresh failed";
    nexus.token_body = R"({"access_token":"new"})";
    EXPECT_EQ(valid_access_token(context()), "new");
    // The new token must also replace the broken one in the settings, or the next call would have
    // to refresh again.
    EXPECT_EQ(t.app().settings().get(settings_keys::kNexusOauth)["accessToken"], "new");
  }
}

TEST_F(NexusAccount, DownloadLinksForPremiumAccounts) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // the link, or the error
  };
  // The first URI of the list is taken. An empty list and an entry without a URI give the same
  // error, 401 and 403 have their own messages, and 500 is reported by its number.
  const std::vector<Case> cases = {
      {200, R"([{"URI":"https://cdn.example/a.7z"},{"URI":"https://other"}])", "https://cdn.example/a.7z"},
      {200, "[]", "Nexus returned no download link (premium account required)."},
      {200, R"([{"name":"x"}])", "Nexus returned no download link (premium account required)."},
      {401, "{}", "Nexus login expired - log in again."},
      {403, "{}", "Nexus refused the request (premium required?)."},
      {500, "{}", "Nexus API HTTP 500"},
  };
  for (const auto& c : cases) {
    nexus.link_status = c.status;
    nexus.link_body = c.body;
    const auto link = nexus_download_link(context(), "token", 12, 34);
    EXPECT_EQ(link.has_value() ? *link : link.error(), c.result) << c.status << " " << c.body;
  }
}

// The demo world's Nexus: the same devserver that scripts/run starts. The "browser" opens the
// authorize page, picks an account and follows the redirect to the launcher's listener.
std::expected<json, std::string> demo_login(test::TestApp& t, const NexusContext& nexus, const std::string& account) {
  // Joined after the run, as in NexusAccount::login().
  std::thread browser;
  const NexusLoginRun run{.nexus = nexus,
                          .port = 0,
                          .open_browser =
                              [&](const std::string& url) {
                                browser = std::thread([url, account] {
                                  const auto parts = url.find("/kveld/");
                                  httplib::Client site(url.substr(0, parts));
                                  const auto page = site.Get(url.substr(parts));
                                  // A failed ASSERT leaves only this thread's function. No
                                  // callback is then sent, and the run ends with an error that the
                                  // test reports.
                                  ASSERT_TRUE(page && page->status == 200);
                                  // Looks for the account's id first and then for the next href,
                                  // so the link belongs to the chosen account. The 6 skips the
                                  // characters of href=" itself.
                                  const auto link = page->body.find("href=\"", page->body.find("id=\"" + account + "\""));
                                  const auto href = page->body.substr(link + 6, page->body.find('"', link + 6) - link - 6);
                                  // httplib does not follow redirects unless told to, so the 302
                                  // and its Location can be read here and the callback sent by
                                  // hand.
                                  const auto approved = site.Get(href);  // a redirect to the launcher's listener
                                  ASSERT_TRUE(approved && approved->status == 302);
                                  const std::string callback = approved->get_header_value("Location");
                                  const auto slash = callback.find('/', 7);
                                  httplib::Client listener(callback.substr(0, slash));
                                  const auto answer = listener.Get(callback.substr(slash));
                                  EXPECT_TRUE(answer && answer->status == 200);
                                });
                              },
                          .wait = 10s};
  auto result = run_nexus_login(run);
  if (browser.joinable()) browser.join();
  (void)t;
  return result;
}

TEST(DemoNexus, PremiumAccountsDownloadTheArchiveFreeOnesAreRefused) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoBackend demo;
  ASSERT_FALSE(demo.base().empty());
  test::TestApp t(test::backend_at(demo.base()));
  // Both hosts are the same path on the demo backend.
  const NexusContext nexus{.http = t.app().api_http(), .hosts = {demo.base() + "/nexus", demo.base() + "/nexus"},
                           .settings = t.app().settings(), .clock = t.app().clock(), .log = t.app().log()};
  const auto premium = demo_login(t, nexus, "premium");
  ASSERT_TRUE(premium.has_value()) << premium.error();
  EXPECT_EQ((*premium)["name"], "Demo Premium");
  const auto token = valid_access_token(nexus).value();
  // 2002 is the file id that the MD5 search further down must also give.
  const auto link = nexus_download_link(nexus, token, 1002, 2002);
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(*link, demo.base() + "/files/archives/DemoLights-2.1.7z");

  // The archive as the manifest declares it: downloaded into MO2's folder, then found by digest.
  const json manifest = json_get(t.app().api_http(), demo.base() + "/api/manifest", {}, 5s).value();
  // Stays null when no mod has that name, and the ASSERT below then stops the test before anything
  // is downloaded.
  json lights;
  for (const auto& mod : manifest["mods"]) {
    if (mod["name"] == "Demo Lights") lights = mod["files"][0];
  }
  ASSERT_EQ(lights["archive"], "DemoLights-2.1.7z");
  // Must be set before the download, since the folder it goes to depends on the base directory.
  t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), (t.dir() / "MorvikRP").string()}});
  const auto placed = download_to_downloads(
      t.app(), {.name = "DemoLights-2.1.7z", .url = *link, .label = "Demo Lights", .sha256 = lights["sha256"].get<std::string>()},
      {}, {});
  ASSERT_TRUE(placed.has_value()) << placed.error();
  // The lookup must end at the very path the download reported.
  EXPECT_EQ(locate_archive(t.app(), {.name = "DemoLights-2.1.7z", .sha256 = lights["sha256"], .size = lights["size"]}), *placed);
  // The MD5 search knows the same file.
  const auto search = json_get(t.app().api_http(),
                               demo.base() + "/nexus/v1/games/skyrimspecialedition/mods/md5_search/" +
                                   lights["nexusMd5"].get<std::string>() + ".json",
                               {{"Authorization", "Bearer " + token}}, 5s);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ((*search)[0]["file_details"]["file_id"], 2002);

  // The second login replaces the stored account, so valid_access_token() now gives the free
  // account's token. The same mod and file are asked for again, which leaves the account as the
  // reason for the refusal.
  const auto free = demo_login(t, nexus, "free");
  ASSERT_TRUE(free.has_value()) << free.error();
  EXPECT_EQ((*free)["isPremium"], false);
  EXPECT_EQ(nexus_download_link(nexus, valid_access_token(nexus).value(), 1002, 2002).error(),
            "Nexus refused the request (premium required?).");
}

}  // namespace
}  // namespace morvik
