#include "platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/url.hpp"
#include "support/fake_http_server.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include "support/temp_dir.hpp"
#endif

// The same cases hold for each system's client: the launcher's code above them must not be able to
// tell which one it talks to.

namespace morvik {
namespace {

using ::testing::HasSubstr;
using test::FakeHttpServer;

// Wine's WinHTTP still sends a request whose handle was closed in the callback that comes just
// before the send, where Windows drops it; the refusal itself holds on both.
bool sends_after_close_in_callback() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

HttpClientConfig plain_config() { return HttpClientConfig{.user_agent = "MorvikTest/1", .redirect_guard = {}, .ca_file = {}}; }

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    auto& s = http.server();
    s.Get("/text", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      user_agent = req.get_header_value("User-Agent");
      res.set_content("hello", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("X-Token") + " " + req.body, "text/plain");
    });
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300'000, 'a'), "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 300'000) {
          sink.done();
          return true;
        }
        const std::string block(10'000, 'b');
        return sink.write(block.data(), block.size());
      });
    });
    // Headers and a first chunk, then nothing until the test ends.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1'000'000, "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(std::string(1000, 'z').data(), 1000);
        body_stalled = true;
        while (!released && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
    });
    // No answer at all until the test ends.
    s.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      head_stalled = true;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
  }
  ~HttpClientTest() override { released = true; }

  // Ended before the server, whose destructor waits for the stalled handlers.
  std::atomic<bool> released{false};
  std::atomic<bool> body_stalled{false};
  std::atomic<bool> head_stalled{false};
  FakeHttpServer http;
  std::atomic<int> hits{0};
  std::string user_agent;
};

TEST_F(HttpClientTest, StatusAndBodyOfAnyAnswer) {
  const auto client = make_http_client(plain_config());
  struct Case {
    HttpRequest request;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{.url = http.url("/text")}, 200, "hello"},
      {{.url = http.url("/missing")}, 404, "no such thing"},
      {{.method = "POST", .url = http.url("/echo"), .headers = {{"X-Token", "t0k"}}, .body = "a=1"}, 200, "POST t0k a=1"},
      {{.method = "POST", .url = http.url("/echo")}, 200, "POST  "},
  };
  for (const auto& c : cases) {
    const auto r = client->perform(c.request);
    ASSERT_TRUE(r.has_value()) << c.request.url << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.request.url;
    EXPECT_EQ(r->body, c.body) << c.request.url;
  }
  EXPECT_EQ(user_agent, "MorvikTest/1");
}

TEST_F(HttpClientTest, AHeaderThatWouldSplitTheRequestIsNeverSent) {
  const auto client = make_http_client(plain_config());
  const auto r = client->perform({.url = http.url("/text"), .headers = {{"X-Token", "secret\r\nX-Evil: 1"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpFailure::Stage::no_response);
  EXPECT_THAT(r.error().message, HasSubstr("X-Token"));
  EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpClientTest, StreamsTheBodyAfterTellingTheStatus) {
  const auto client = make_http_client(plain_config());
  struct Case {
    std::string path;
    std::optional<std::uint64_t> total;
  };
  for (const Case& c : {Case{"/sized", 300'000}, Case{"/chunked", std::nullopt}}) {
    std::vector<std::string> events;
    std::uint64_t received = 0;
    const auto r = client->perform({.url = http.url(c.path),
                                    .on_body =
                                        [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                          if (events.empty() || events.back() != "chunk") events.emplace_back("chunk");
                                          EXPECT_EQ(total, c.total) << c.path;
                                          received += chunk.size();
                                          return true;
                                        },
                                    .on_status = [&](long status) { events.push_back(std::to_string(status)); }});
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(received, 300'000u) << c.path;
    EXPECT_EQ(events, (std::vector<std::string>{"200", "chunk"})) << c.path;
  }

  // Another status's body is no download: it is dropped, and no status is told.
  bool called = false;
  const auto missing = client->perform({.url = http.url("/missing"),
                                        .on_body = [&](std::string_view, std::optional<std::uint64_t>) { return called = true; },
                                        .on_status = [&](long) { called = true; }});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(called);

  // The receiver's "no more" ends the transfer as a broken body.
  const auto refused = client->perform(
      {.url = http.url("/chunked"), .on_body = [](std::string_view, std::optional<std::uint64_t>) { return false; }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpFailure::Stage::body);
  EXPECT_EQ(refused.error().status, 200);
}

TEST_F(HttpClientTest, ALargerBodyThanAllowedFails) {
  http.server().Get("/compressible", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300'000, ' '), "text/plain");  // tiny when compressed
  });
  const auto client = make_http_client(plain_config());
  for (const std::string path : {"/sized", "/chunked", "/compressible"}) {
    for (const bool streamed : {false, true}) {
      HttpRequest request{.url = http.url(path), .max_body_bytes = 100'000};
      if (streamed) request.on_body = [](std::string_view, std::optional<std::uint64_t>) { return true; };
      const auto r = client->perform(request);
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error().stage, HttpFailure::Stage::body) << path;
      EXPECT_EQ(r.error().status, 200) << path;
      EXPECT_THAT(r.error().message, HasSubstr("larger than")) << path;
    }
  }
  const auto fits = client->perform({.url = http.url("/sized"), .max_body_bytes = 300'000});
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 300'000u);
}

TEST_F(HttpClientTest, RedirectsPassTheGuardOrStayUnfollowed) {
  FakeHttpServer other;  // another port: another origin
  std::vector<std::string> tokens;
  std::mutex seen;
  other.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(seen);
    tokens.push_back(req.get_header_value("X-Token"));
    res.set_content("landed", "text/plain");
  });
  http.server().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("text", 302); });
  http.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/landing"), 301);
    res.set_content("moved", "text/plain");
  });
  http.server().Post("/post-away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/text", 303); });

  struct Case {
    std::string name;
    bool follow;
    bool allow;
    HttpRequest request;
    long status;
    std::string body;  // or the failure's text
    std::vector<std::string> guarded;
  };
  const std::vector<Case> cases = {
      {"relative, same origin", true, true, {.url = http.url("/here")}, 200, "hello", {http.url("/text")}},
      {"to another origin, without the token", true, true, {.url = http.url("/away"), .headers = {{"X-Token", "secret"}}},
       200, "landed", {other.url("/landing")}},
      {"a POST becomes a GET", true, true, {.method = "POST", .url = http.url("/post-away"), .body = "x"}, 200, "hello",
       {http.url("/text")}},
      {"refused by the guard", true, false, {.url = http.url("/away")}, 0, "not there", {other.url("/landing")}},
      {"not followed", false, true, {.url = http.url("/away")}, 301, "moved", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> guarded;
    HttpClientConfig config = plain_config();
    config.follow_redirects = c.follow;
    config.redirect_guard = [&](const std::string& url, LoopbackAccess) -> std::expected<void, std::string> {
      guarded.push_back(url);
      if (!c.allow) return std::unexpected(std::string("not there"));
      return {};
    };
    const auto r = make_http_client(config)->perform(c.request);
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().stage, HttpFailure::Stage::no_response) << c.name;
      EXPECT_EQ(r.error().status, 0) << c.name;
      EXPECT_EQ(r.error().message, c.body) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->body, c.body) << c.name;
    }
    EXPECT_EQ(guarded, c.guarded) << c.name;
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{""})) << "the landing page was reached once, without the token";
}

TEST_F(HttpClientTest, ThisComputerIsRefusedBeforeTheRequestReachesIt) {
  const auto client = make_http_client(plain_config());
  const std::string port = std::to_string(http.port());
  for (const std::string host : {"127.0.0.1", "localhost", "2130706433"}) {
    const auto r = client->perform({.url = "http://" + host + ":" + port + "/text", .loopback = LoopbackAccess::refused});
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().stage, HttpFailure::Stage::no_response) << host;
    EXPECT_EQ(r.error().message, "refused to connect to an address of this computer") << host;
  }
  if (!sends_after_close_in_callback()) {
    EXPECT_EQ(hits.load(), 0);
  }
}

TEST_F(HttpClientTest, AStopRequestEndsAWaitingExchange) {
  const auto client = make_http_client(plain_config());
  struct Case {
    std::string path;
    std::atomic<bool>* stalled;
    HttpFailure::Stage stage;
  };
  for (const Case& c : {Case{"/stall-head", &head_stalled, HttpFailure::Stage::no_response},
                        Case{"/stall-body", &body_stalled, HttpFailure::Stage::body}}) {
    std::stop_source stop;
    std::jthread canceller([&] {
      // Polled: std::atomic::wait is not dependable on every C++ runtime the tests run on.
      while (!*c.stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop.request_stop();
    });
    // Neither limit could end it within the test's lifetime: only the stop request can.
    const auto r = client->perform({.url = http.url(c.path),
                                    .timeout = std::chrono::minutes(30),
                                    .stop = stop.get_token(),
                                    .low_speed_bytes = 0,
                                    .low_speed_window = std::chrono::seconds(0)});
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().stage, c.stage) << c.path;
  }
}

TEST_F(HttpClientTest, TheTimeOutCoversTheWholeExchange) {
  const auto client = make_http_client(plain_config());
  for (const auto& [path, stage] : {std::pair{"/stall-head", HttpFailure::Stage::no_response},
                                    std::pair{"/stall-body", HttpFailure::Stage::body}}) {
    const auto r = client->perform({.url = http.url(path), .timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().stage, stage) << path;
    EXPECT_THAT(r.error().message, HasSubstr("timed out")) << path;
  }
}

TEST(HttpClientTls, TheConfiguredCertificatesAloneAreTrusted) {
#ifdef _WIN32
  GTEST_SKIP() << "the fake server serves TLS only on Linux (OpenSSL)";
#else
  test::TempDir certs;
  test::make_self_signed_certificate(certs.path());
  FakeHttpServer tls(certs / "cert.pem", certs / "key.pem");
  tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("safe", "text/plain"); });
  HttpClientConfig trusting = plain_config();
  trusting.ca_file = (certs / "cert.pem").string();
  const auto trusted = make_http_client(trusting)->perform({.url = tls.url("/ok")});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "safe");
  const auto unknown = make_http_client(plain_config())->perform({.url = tls.url("/ok")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().stage, HttpFailure::Stage::no_response);
#endif
}

TEST(Url, PartsAndNormalisedText) {
  struct Case {
    std::string url;
    std::string normalised;
    std::string scheme;
    std::string host;
    std::string port;
    bool explicit_port;
    bool user_info;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/a b?q=1 2#f", "https://Example.COM/a%20b?q=1+2#f", "https", "example.com", "443", false, false},
      {"http://h.com", "http://h.com/", "http", "h.com", "80", false, false},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "http", "::1", "8080", true, false},
      {"https://h.com:443/", "https://h.com:443/", "https", "h.com", "443", true, false},
      {"https://user:pw@h.com/", "https://user:pw@h.com/", "https", "h.com", "443", false, true},
      {"http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1", "80", false, false},
      {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", "80", false, false},
      {"http://h.com/a/./b/../c", "http://h.com/a/c", "http", "h.com", "80", false, false},
      {"http://h.com/\xC3\xA4", "http://h.com/%c3%a4", "http", "h.com", "80", false, false},
  };
  for (const auto& c : cases) {
    const auto parts = parse_url(c.url);
    ASSERT_TRUE(parts.has_value()) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->url, c.normalised) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->explicit_port, c.explicit_port) << c.url;
    EXPECT_EQ(parts->user_info, c.user_info) << c.url;
  }
  for (const std::string bad : {"h.com/x", "http://", "http://h.com:99999/", "http://a b.com/", "http://h.com/a\r\nX: 1",
                                "http://[::g]/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
  EXPECT_TRUE(same_origin(*parse_url("http://H.com/a"), *parse_url("http://h.com:80/b")));
  EXPECT_FALSE(same_origin(*parse_url("http://h.com/"), *parse_url("https://h.com/")));
  EXPECT_FALSE(same_origin(*parse_url("http://h.com/"), *parse_url("http://h.com:81/")));
}

}  // namespace
}  // namespace morvik
