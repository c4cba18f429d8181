// A backend (or a host it names) that answers anything: every answer must end in a bounded,
// orderly outcome, never a crash, a full disk or a hung command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "api/news_cache.hpp"
#include "api/server_api.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeHttpServer;
using test::TestApp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string deep_json(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `bytes` spaces inside a JSON array, gzip-compressed by the system's gzip.
std::string gzip_bomb(std::size_t bytes) {
  const std::string command = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' ' ' | sed '1s/^/[/' | gzip -c";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 65536> buffer{};
  for (std::size_t got; pipe != nullptr && (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), got);
  }
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

// Streams `chunk` forever (or until the client goes), pausing between chunks.
void serve_endless(httplib::Response& res, std::string chunk, std::chrono::milliseconds pause, std::string type) {
  res.set_chunked_content_provider(std::move(type), [chunk = std::move(chunk), pause](std::size_t, httplib::DataSink& sink) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    return sink.write(chunk.data(), chunk.size());
  });
}

class HostileBackend : public ::testing::Test {
 protected:
  HostileBackend() {
    backend.server().Get("/kveld/api/status", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    backend.server().Get("/kveld/api/servers", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    backend.server().Get("/kveld/api/news", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json::array({{{"title", "t"}, {"image", backend.url("/image.png")}}}).dump(), "application/json");
    });
    backend.server().Get("/image.png", [this](const httplib::Request&, httplib::Response& res) { image(res); });
  }

  std::unique_ptr<TestApp> app() {
    auto options = test::backend_at(backend.url("/kveld"));
    options.timeouts.stall = 2s;
    return std::make_unique<TestApp>(options);
  }

  FakeHttpServer backend;
  std::function<void(httplib::Response&)> answer = [](httplib::Response& res) { res.set_content("{}", "application/json"); };
  std::function<void(httplib::Response&)> image = [](httplib::Response& res) {
    res.set_content("\x89PNG\r\n\x1a\n", "image/png");
  };
};

TEST_F(HostileBackend, JsonRepliesAreBoundedInDepthAndSize) {
  MORVIK_SKIP_ON_WINDOWS("makes its gzip bomb with a POSIX pipeline (head, /dev/zero, tr, sed, gzip)");
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> answer;
    std::string error;  // what the JSON GET says, from its start
  };
  const std::string bomb = gzip_bomb(64u * 1024 * 1024);
  ASSERT_LT(bomb.size(), 1'000'000u);
  const std::vector<Case> cases = {
      {"nested 5000 deep", [](httplib::Response& res) { res.set_content(deep_json(5000), "application/json"); },
       "Nieprawidłowy JSON z "},
      {"20 MiB of JSON",
       [](httplib::Response& res) {
         res.set_content("[" + std::string(20u * 1024 * 1024, ' ') + "]", "application/json");
       },
       "Żądanie nie powiodło się: "},
      {"an endless body", [](httplib::Response& res) { serve_endless(res, "[" + std::string(65536, ' '), 0ms, "application/json"); },
       "Żądanie nie powiodło się: "},
      {"a gzip bomb",
       [&bomb](httplib::Response& res) {
         res.set_header("Content-Encoding", "gzip");
         res.set_content(bomb, "application/json");
       },
       "Żądanie nie powiodło się: "},
  };
  auto t = app();
  for (const auto& c : cases) {
    answer = c.answer;
    const auto reply = json_get(t->app().api_http(), backend.url("/kveld/api/status"), {}, 20s);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_THAT(reply.error().text, StartsWith(c.error)) << c.name;
    EXPECT_EQ(t->call("api_status").value(), json({{"ok", false}})) << c.name;
  }
}

TEST_F(HostileBackend, ADeepServerListNeitherCrashesNorReachesTheSettings) {
  answer = [](httplib::Response& res) {
    res.set_content(R"([{"id":"morvik-kveld","x":)" + deep_json(4000) + "}]", "application/json");
  };
  auto t = app();
  const auto view = t->call("settings_load");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["servers"], json::array());
  EXPECT_FALSE(std::filesystem::exists(t->settings_file()));
}

TEST_F(HostileBackend, NewsImagesAreBoundedAndNeverHoldTheNewsBack) {
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> image;
  };
  const std::vector<Case> cases = {
      {"an endless image", [](httplib::Response& res) { serve_endless(res, std::string(65536, 'x'), 0ms, "image/png"); }},
      {"an image announced at 20 MiB",
       [](httplib::Response& res) { res.set_content(std::string(20u * 1024 * 1024, 'x'), "image/png"); }},
      {"one byte a second", [](httplib::Response& res) { serve_endless(res, "x", 1000ms, "image/png"); }},
  };
  for (const auto& c : cases) {
    image = c.image;
    auto t = app();
    const auto started = std::chrono::steady_clock::now();
    const auto news = t->call("api_news").value();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.name;  // the stall window is 2 s here
    ASSERT_EQ(news["ok"], true) << c.name;
    EXPECT_EQ(news["items"][0]["image"], backend.url("/image.png")) << c.name << ": the web address stays";
    const auto cache = t->app().data_dir() / "news-cache";
    EXPECT_TRUE(std::filesystem::is_empty(cache)) << c.name << ": nothing is left in the cache";
  }
}

TEST(LoopbackRefusal, OutsideAddressesNeverReachThisComputer) {
  MORVIK_SKIP_ON_WINDOWS(test::kNoTlsServer);
  test::TempDir certs;
  test::make_self_signed_certificate(certs.path());
  FakeHttpServer local(certs / "cert.pem", certs / "key.pem");
  std::atomic<int> hits{0};
  local.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("router admin page", "text/html");
  });
  FakeHttpServer plain;
  plain.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("local service", "text/plain");
  });
  plain.server().Get("/bounce", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(local.url("/secret"), 302);
  });
  test::TestAppOptions options;
  options.trusted_ca = (certs / "cert.pem").string();
  TestApp t(options);
  const std::string port = std::to_string(local.port());
  for (const std::string& url : {plain.url("/secret"), local.url("/secret"), "https://localhost:" + port + "/secret",
                                "https://2130706433:" + port + "/secret", "https://[::ffff:127.0.0.1]:" + port + "/secret",
                                plain.url("/bounce")}) {
    const auto fetched = download(t.app().download_http(), {.url = url, .target = t.dir() / "x"});
    ASSERT_FALSE(fetched.has_value()) << url;
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "x")) << url;
  }
  EXPECT_EQ(hits, 0) << "no request reached a service of this computer";

  // With the backend itself on this computer (the demo and the tests), its files may be fetched.
  MapEnvironment env;
  env.set("API_URL", "http://127.0.0.1:8080/kveld");
  EXPECT_EQ(download_loopback_access(env), LoopbackAccess::allowed);
  for (const std::string api : {"https://kveld.example/kveld", "https://127.0.0.1.example/k", "not a url"}) {
    env.set("API_URL", api);
    EXPECT_EQ(download_loopback_access(env), LoopbackAccess::refused) << api;
  }
}

TEST(DownloadProgress, ReachesThePageAtMostTenTimesASecond) {
  FakeHttpServer files;
  files.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4u * 1024 * 1024, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(2ms);
                               const std::string chunk(std::min<std::size_t>(4096, 4u * 1024 * 1024 - offset), 'b');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  TestApp t;
  std::vector<std::uint64_t> ticks;
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = download(t.app().download_http(),
                                {.url = files.url("/big"),
                                 .target = t.dir() / "big",
                                 .progress = [&](std::uint64_t done, std::optional<std::uint64_t>) { ticks.push_back(done); },
                                 .loopback = LoopbackAccess::allowed});
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back(), 4u * 1024 * 1024) << "the last figure always arrives";
  EXPECT_LE(static_cast<double>(ticks.size()), seconds * 10 + 2);
}

TEST(SessionTransport, TheSessionNeverTravelsInTheClear) {
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://kveld.example/api/serverinfo", true},
           {"http://127.0.0.1:8080/kveld/api/serverinfo", true},
           {"http://localhost/kveld", true},
           {"http://kveld.example/api/serverinfo", false},
           {"ftp://kveld.example/x", false},
       }) {
    EXPECT_EQ(may_carry_session(url), allowed) << url;
  }
}

TEST(HeaderInjection, AValueWithALineEndIsNeverSent) {
  FakeHttpServer backend;
  std::atomic<int> requests{0};
  std::atomic<bool> injected{false};
  std::atomic<bool> with_session{false};
  backend.server().Get("/kveld/api/serverinfo", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    if (req.has_header("X-Injected")) injected = true;
    if (req.has_header("x-session")) with_session = true;
    res.set_content("{}", "application/json");
  });
  TestApp t(test::backend_at(backend.url("/kveld")));
  t.app().settings().set("gameSession", "abc\r\nX-Injected: 1");
  EXPECT_EQ(t.call("api_serverinfo").value(), json::object());
  EXPECT_FALSE(injected);
  EXPECT_FALSE(with_session) << "a session that cannot be a header counts as none";
  EXPECT_EQ(requests, 1);
  const auto refused = json_get(t.app().api_http(), backend.url("/kveld/api/serverinfo"), {{"x-session", "a\nb"}}, 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text, HasSubstr("x-session"));
  EXPECT_THAT(refused.error().text, ::testing::Not(HasSubstr("a\nb")));
}

}  // namespace
}  // namespace morvik
