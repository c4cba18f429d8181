#include "api/server_api.hpp"

#include "api/community.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/sha256.hpp"
#include "support/breaking_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::FakeHttpServer;
using test::TestApp;

class ServerApiTest : public ::testing::Test {
 protected:
  ServerApiTest() {
    auto& s = http.server();
    s.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      ++ok_hits;
      const std::scoped_lock lock(mutex);  // the server answers parallel requests on several threads
      user_agent = req.get_header_value("User-Agent");
      res.set_content(R"({"players":3})", "application/json");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    s.Post("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    s.Get("/error-json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"maintenance"})", "application/json");
    });
    s.Post("/error-json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"maintenance"})", "application/json");
    });
    s.Get("/error-html", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/json"); });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(nlohmann::json{{"type", req.get_header_value("Content-Type")}, {"body", req.body}}.dump(),
                      "application/json");
    });
    s.Post("/not-json", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      res.set_content("{}", "application/json");
    });
  }

  FakeHttpServer http;
  std::atomic<int> ok_hits{0};
  std::mutex mutex;
  std::string user_agent;
};

TEST_F(ServerApiTest, JsonGetOutcomes) {
  TestApp t;
  const auto get = [&](const std::string& url) { return json_get(t.app().api_http(), url, {}, std::chrono::seconds(5)); };

  const auto ok = get(http.url("/ok"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ((*ok)["players"], 3);
  EXPECT_EQ(user_agent, "MorvikLauncher/3.0.29");

  struct Case {
    std::string path;
    long status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/redirect", 302, "HTTP 302 z " + http.url("/redirect") + " — przekierowanie odrzucone"},
      {"/error-json", 500, "HTTP 500 from " + http.url("/error-json") + ": maintenance"},
      {"/error-html", 500, "HTTP 500 z " + http.url("/error-html")},
  };
  for (const auto& c : cases) {
    const auto r = get(http.url(c.path));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().status, c.status) << c.path;
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(ok_hits.load(), 1) << "the redirect must not be followed";

  const auto empty = get(http.url("/empty"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().text, StartsWith("Nieprawidłowy JSON z " + http.url("/empty") + ": "));

  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/status";
  const auto down = get(refused);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().status, 0);
  EXPECT_THAT(down.error().text, StartsWith("Żądanie nie powiodło się: " + refused + ": "));
}

TEST_F(ServerApiTest, JsonGetTimesOut) {
  TestApp t;
  const auto started = std::chrono::steady_clock::now();
  const auto r = json_get(t.app().api_http(), http.url("/slow"), {}, std::chrono::milliseconds(150));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text, StartsWith("Żądanie nie powiodło się: " + http.url("/slow") + ": "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

TEST_F(ServerApiTest, RefusesAnUntrustedCertificate) {
  MORVIK_SKIP_ON_WINDOWS(test::kNoTlsServer);
  test::TempDir certs;
  test::make_self_signed_certificate(certs.path());
  FakeHttpServer tls(certs / "cert.pem", certs / "key.pem");
  tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  TestApp t;
  const auto r = json_get(t.app().api_http(), tls.url("/ok"), {}, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text, StartsWith("Żądanie nie powiodło się: " + tls.url("/ok") + ": "));
  const auto d = download(t.app().download_http(),
                          {.url = tls.url("/ok"), .target = t.dir() / "x", .loopback = LoopbackAccess::allowed});
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error(), StartsWith("Pobieranie nie powiodło się: "));
}

TEST_F(ServerApiTest, ParallelRequestsShareTheClient) {
  TestApp t;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 4; ++n) {
        if (json_get(t.app().api_http(), http.url("/ok"), {}, std::chrono::seconds(10)).has_value()) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 64);
}

TEST_F(ServerApiTest, JsonPostOutcomes) {
  TestApp t;
  const auto echo = json_post(t.app().api_http(), http.url("/echo"), {{"a", 1}}, {}, std::chrono::seconds(5));
  ASSERT_TRUE(echo.has_value()) << echo.error().text;
  EXPECT_EQ((*echo)["type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse((*echo)["body"].get<std::string>()), (nlohmann::json{{"a", 1}}));

  // Any status outside 2xx gives the short text, carrying the status for the caller to branch on.
  for (const std::string path : {"/redirect", "/error-json"}) {
    const auto r = json_post(t.app().api_http(), http.url(path), nlohmann::json::object(), {}, std::chrono::seconds(5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "HTTP " + std::to_string(r.error().status) + " z " + http.url(path));
  }
  EXPECT_EQ(ok_hits.load(), 0);

  const auto bad = json_post(t.app().api_http(), http.url("/not-json"), nlohmann::json::object(), {}, std::chrono::seconds(5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text, StartsWith("Nieprawidłowy JSON z " + http.url("/not-json") + ": "));
}

TEST(ServerAddress, BaseUrlAndServerQuery) {
  TestApp t(test::backend_at("http://127.0.0.1:8123/kveld/"));
  EXPECT_EQ(api_url(t.app().env(), "/api/status"), "http://127.0.0.1:8123/kveld/api/status");
  t.env().set("API_URL", "\xff\xfe");
  EXPECT_EQ(api_base_url(t.app().env()), kDefaultApiBaseUrl);
  t.env().unset("API_URL");
  EXPECT_EQ(api_base_url(t.app().env()), kDefaultApiBaseUrl);

  struct Case {
    nlohmann::json servers;
    std::string active;
    std::optional<std::string_view> runtime;
    std::string query;
  };
  const nlohmann::json two = nlohmann::json::array({{{"id", "main"}}, {{"id", "a b&c"}}});
  const std::vector<Case> cases = {
      {nlohmann::json::array(), "main", std::nullopt, ""},
      {nlohmann::json::array({{{"id", "main"}}}), "other", std::nullopt, ""},
      {two, "main", std::nullopt, ""},
      {two, "a b&c", std::nullopt, "?server=a+b%26c"},
      {two, "unknown", std::nullopt, ""},
      {two, "main", "steam-1.7.104", "?runtime=steam-1.7.104"},
      {two, "a b&c", "steam-1.7.104", "?server=a+b%26c&runtime=steam-1.7.104"},
      {nlohmann::json::array({{{"id", 7}}, {{"id", "x"}}}), "x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    t.app().settings().set_many({{"cachedServers", c.servers}, {"activeServerId", c.active}});
    EXPECT_EQ(server_query(t.app().settings(), c.runtime), c.query) << c.servers.dump() << " " << c.active;
  }
}

class DownloadTest : public ServerApiTest {
 protected:
  DownloadTest() {
    auto& s = http.server();
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300'000, 'x'), "application/octet-stream");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
    s.Get("/downgrade", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://example.com/file", 302);
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1'000'000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // the connection drops mid-body
                                 sink.write(std::string(1000, 'y').data(), 1000);
                                 return true;
                               });
    });
  }

  struct Outcome {
    std::expected<void, std::string> result;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> ticks;
  };

  Outcome fetch(TestApp& t, const std::string& url) {
    Outcome o;
    o.result = download(t.app().download_http(),
                        {.url = url,
                         .target = target(t),
                         .progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                           o.ticks.emplace_back(done, total);
                         },
                         .loopback = LoopbackAccess::allowed});
    return o;
  }
  static std::filesystem::path target(TestApp& t) { return t.dir() / "file.bin"; }
};

TEST_F(DownloadTest, StreamsIntoTheTargetWithProgress) {
  TestApp t;
  for (const std::string path : {"/file", "/moved"}) {
    const auto o = fetch(t, http.url(path));
    ASSERT_TRUE(o.result.has_value()) << o.result.error();
    EXPECT_EQ(std::filesystem::file_size(target(t)), 300'000u);
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "file.bin.part"));
    ASSERT_FALSE(o.ticks.empty());
    EXPECT_EQ(o.ticks.back().first, 300'000u);
    EXPECT_EQ(o.ticks.back().second, std::optional<std::uint64_t>(300'000u));
  }
}

TEST_F(DownloadTest, FailuresLeaveThePreviousFileAlone) {
  TestApp t;
  test::write_file(target(t), "previous");
  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {http.url("/missing"), "Pobieranie nie powiodło się (HTTP 404)."},
      {"http://example.com/file.7z", "Odmowa pobierania przez niezabezpieczony adres bez HTTPS."},
      {http.url("/downgrade"), "Pobieranie nie powiodło się: Odmowa pobierania przez niezabezpieczony adres bez HTTPS."},
      {http.url("/cut"), "Pobieranie przerwane: "},
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x", "Pobieranie nie powiodło się: "},
  };
  for (const auto& c : cases) {
    const auto o = fetch(t, c.url);
    ASSERT_FALSE(o.result.has_value()) << c.url;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(o.result.error(), StartsWith(c.error)) << c.url;
    } else {
      EXPECT_EQ(o.result.error(), c.error) << c.url;
    }
    EXPECT_EQ(test::read_file(target(t)), "previous") << c.url;
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "file.bin.part")) << c.url;
  }
  const auto unparsable = fetch(t, "not a url");
  ASSERT_FALSE(unparsable.result.has_value());
  EXPECT_THAT(unparsable.result.error(), Not(HasSubstr("HTTPS")));
}

TEST_F(DownloadTest, CredentialsStayWithTheirOrigin) {
  FakeHttpServer other;  // another port: another origin
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    const std::scoped_lock lock(seen_mutex);
    seen.push_back(req.get_header_value("x-session"));
    res.set_content("data", "application/octet-stream");
  };
  http.server().Get("/same", record);
  other.server().Get("/elsewhere", record);
  http.server().Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/same", 302); });
  http.server().Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/elsewhere"), 302);
  });
  TestApp t;
  const HttpHeaders session = {{"x-session", "secret"}};
  ASSERT_TRUE(download(t.app().download_http(), {.url = http.url("/to-same"),
                                                 .target = target(t),
                                                 .headers = session,
                                                 .loopback = LoopbackAccess::allowed}));
  ASSERT_TRUE(download(t.app().download_http(), {.url = http.url("/to-other"),
                                                 .target = target(t),
                                                 .headers = session,
                                                 .loopback = LoopbackAccess::allowed}));
  EXPECT_EQ(seen, (std::vector<std::string>{"secret", ""}));
}

TEST_F(DownloadTest, AStopRequestEndsAStalledTransferAtOnce) {
  http.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1'000'000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(std::string(1000, 'z').data(), 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // then nothing more while the client stays
      return sink.is_writable();
    });
  });
  TestApp t;
  test::write_file(target(t), "previous");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = download(t.app().download_http(),
                               {.url = http.url("/stall"),
                                .target = target(t),
                                .stop = stop.get_token(),
                                .loopback = LoopbackAccess::allowed});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDownloadCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the 10 s time-out
  EXPECT_EQ(test::read_file(target(t)), "previous");
  EXPECT_FALSE(std::filesystem::exists(t.dir() / "file.bin.part"));
}

TEST(ProgressLine, FormatsMegabytes) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, 0, "Pobieranie MO2… 0.0 MB"},
      {1048575, 10 * 1048576, "Pobieranie MO2… 9% (1.0 / 10.0 MB)"},
      {10 * 1048576, 10 * 1048576, "Pobieranie MO2… 100% (10.0 / 10.0 MB)"},
      {1572864, std::nullopt, "Pobieranie MO2… 1.5 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line("Pobieranie MO2", c.done, c.total), c.line);
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

TEST(ResumableDownload, ABrokenTransferContinuesWhereItStoppedAndIsVerified) {
  TestApp t;
  const std::string body = test::patterned_bytes(400'000);
  test::BreakingHost host(body, 150'000);
  const auto target = t.dir() / "archive.7z";
  const DownloadRequest request{.url = host.url(), .target = target, .loopback = LoopbackAccess::allowed,
                                .sha256 = sha256_hex(body), .resume = true};
  const auto broken = download(t.app().download_http(), request);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(t.dir() / "archive.7z.part"), 150'000u) << "kept for the next attempt";

  const auto resumed = download(t.app().download_http(), request);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(test::read_file(target), body);
  EXPECT_EQ(host.ranges_asked().back(), "bytes=150000-");
  EXPECT_FALSE(std::filesystem::exists(t.dir() / "archive.7z.part"));
}

TEST(ResumableDownload, KeptBytesThatReachTheEndAreFetchedAgainAtOnce) {
  TestApp t;
  const std::string body = test::patterned_bytes(100'000);
  test::BreakingHost host(body, body.size());  // the first answer is whole
  const auto target = t.dir() / "archive.7z";
  const DownloadRequest request{.url = host.url(), .target = target, .loopback = LoopbackAccess::allowed,
                                .sha256 = sha256_hex(body), .resume = true};
  ASSERT_TRUE(download(t.app().download_http(), request).has_value());
  // A transfer stopped after its last byte left the whole file behind as the partial one.
  std::filesystem::remove(target);
  test::write_file(t.dir() / "archive.7z.part", body);
  const auto again = download(t.app().download_http(), request);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(test::read_file(target), body);
  EXPECT_EQ(host.ranges_asked(), (std::vector<std::string>{"", "bytes=100000-", ""}));
}

TEST(ResumableDownload, AHostWithoutRangesSendsItAllAndWrongBytesAreNeverKept) {
  TestApp t;
  const std::string body = test::patterned_bytes(200'000);
  test::BreakingHost host(body, 50'000);
  host.ranges = false;
  const auto target = t.dir() / "archive.7z";
  DownloadRequest request{.url = host.url(), .target = target, .loopback = LoopbackAccess::allowed,
                          .sha256 = sha256_hex(body), .resume = true};
  ASSERT_FALSE(download(t.app().download_http(), request).has_value());
  const auto whole = download(t.app().download_http(), request);
  ASSERT_TRUE(whole.has_value()) << "the 200 answer starts the file afresh: " << whole.error();
  EXPECT_EQ(test::read_file(target), body);

  std::filesystem::remove(target);
  request.sha256 = std::string(64, '0');
  const auto wrong = download(t.app().download_http(), request);
  EXPECT_EQ(wrong.error(), kDownloadDigestMismatch);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(t.dir() / "archive.7z.part")) << "wrong bytes are not continued";
}

// A download is never longer than the size its publisher declared, whatever the host sends or
// announces, and one that cannot fit on the disk is not started.
TEST(DeclaredSize, AnEndlessOrHugeAnswerIsCutAtTheDeclaredSizeAndNothingStays) {
  TestApp t;
  FakeHttpServer http;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> asked{0};
  const auto endless = [&](std::size_t, httplib::DataSink& sink) {
    const std::string piece(64 * 1024, 'z');
    if (sent.load() > (256ull << 20)) return false;  // the test's own bound
    sent += piece.size();
    return sink.write(piece.data(), piece.size());
  };
  http.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_chunked_content_provider("application/octet-stream", endless);
  });
  http.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content_provider(1ull << 40, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) { return endless(offset, sink); });
  });
  const std::uint64_t declared = 4'200'000;
  for (const char* path : {"/endless", "/huge"}) {
    sent = 0;
    const DownloadRequest request{.url = http.url(path), .target = t.dir() / "archive.7z", .expected_size = declared,
                                  .loopback = LoopbackAccess::allowed, .sha256 = std::string(64, 'a'), .resume = true};
    const auto result = download(t.app().download_http(), request);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), "Pobieranie przerwane: plik jest większy niż 4.0 MB, a tyle najwyżej może mieć.") << path;
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "archive.7z.part")) << path << ": nothing is kept to continue";
    EXPECT_FALSE(std::filesystem::exists(t.dir() / "archive.7z")) << path;
    EXPECT_LT(sent.load(), 64ull << 20) << path << ": the transfer went on";
  }

  // More than the disk can hold: refused before the host is asked, naming the folder and the size.
  asked = 0;
  const auto too_big = download(t.app().download_http(), {.url = http.url("/huge"), .target = t.dir() / "archive.7z",
                                                          .expected_size = 1ull << 52,
                                                          .loopback = LoopbackAccess::allowed});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "Brak miejsca na dysku w folderze " + t.dir().path().string() +
                                 " (potrzeba 4194304.0 GB). Zwolnij miejsce na tym dysku albo wybierz w ustawieniach "
                                 "miejsce instalacji na innym dysku, a potem naciśnij GRAJ ponownie.");
  EXPECT_EQ(asked.load(), 0);
}

}  // namespace
}  // namespace morvik
