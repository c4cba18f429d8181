#include "install/archive_acquisition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/server_api.hpp"
#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "mo2/downloads.hpp"
#include "support/fake_http_server.hpp"
#include "support/mod_pack.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using PlanJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string md5_like(char digit) { return std::string(32, digit); }

// A run in MO2 mode against one loopback host that is the backend, the file host and Nexus.
class Acquisition : public ::testing::Test {
 protected:
  // Every case installs mods packed with the real 7-Zip.
  explicit Acquisition(test::TestClock clock = test::TestClock::system) : t(options(clock)) {
    t.env().set("PATH", test::tools_path());
    t.env().set("MORVIK_NEXUS_API_URL", host.url());
    t.folders().downloads = t.dir() / "Pobrane";
    t.app().settings().set(std::string(settings_keys::kBaseDirPath), base.string());
    host.server().Get("/files/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string name = request.matches[1];
      ++hits[name];
      if (before_serving) before_serving(name);
      if (request.has_header("Authorization")) ++bearer_off_nexus;
      if (slow == name) {
        // Served only once the other mod is in, or after 10 s: the test then sees that nothing overlapped.
        for (int i = 0; i < 1000 && log_text().find("[mo2] installed " + slow_until) == std::string::npos; ++i) {
          std::this_thread::sleep_for(10ms);
        }
        overlapped = log_text().find("[mo2] installed " + slow_until) != std::string::npos;
      }
      const auto served = served_bytes.find(name);
      if (served == served_bytes.end()) {
        response.status = 404;
        return;
      }
      response.set_content(served->second, "application/octet-stream");
    });
    run.game = t.dir() / "game";
  }

  static test::TestAppOptions options(test::TestClock clock) {
    test::TestAppOptions o;
    o.clock = clock;
    return o;
  }

  // The pack's archives served under their names; the plan's sources point at the host.
  void serve(const test::ModPack& pack) {
    for (const auto& [id, file] : pack.archives) served_bytes[file.filename().string()] = test::read_file(file);
  }
  test::ModPack pack_of(const std::vector<test::PackMod>& mods, const std::string& dir = "pack") {
    return test::build_mod_pack(t.dir() / dir, mods, host.url("/files"));
  }

  void plan_all(const PlanJson& plan) {
    run.plan = plan;
    run.install_list.clear();
    for (std::size_t i = 0; i < plan["mods"].size(); ++i) run.install_list.push_back(i);
  }

  std::expected<bool, std::string> obtain() {
    auto stage = stage_context(t.app(), run);
    EXPECT_TRUE(stage.has_value());
    return obtain_and_install(t.app(), run, *stage);
  }

  void premium() {
    t.app().settings().set("nexusUser", {{"name", "Gracz"}, {"isPremium", true}});
    t.app().settings().set("nexusOauth",
                           {{"accessToken", "nexus-token"}, {"refreshToken", "r"}, {"expiresAt", 4'000'000'000'000}});
  }

  std::string log_text() {
    std::error_code ec;
    return fs::exists(t.app().log().file(), ec) ? test::read_file(t.app().log().file()) : "";
  }

  test::FakeHttpServer host;
  test::TestApp t;
  fs::path base = t.dir() / "MorvikRP";
  RunContext run;
  std::map<std::string, std::string> served_bytes;
  std::map<std::string, int> hits;
  std::atomic<int> bearer_off_nexus{0};
  std::string slow;
  std::string slow_until;
  std::atomic<bool> overlapped{false};
  std::function<void(const std::string&)> before_serving;
};

TEST_F(Acquisition, UrlArchivesDownloadWhileReadyModsInstallAndAChangedServerCopyFailsUntilFixed) {
  auto pack = pack_of({{"Fast", "fast", {{"f.esp", "f"}}},
                       {"Slow", "slow", {{"s.esp", "s"}}},
                       {"Changed", "changed", {{"c.esp", "c"}}}});
  serve(pack);
  served_bytes["changed.7z"] = "another version of the archive";
  slow = "slow.7z";
  slow_until = "Fast";
  plan_all(pack.plan);
  const auto first = obtain();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "changed.7z: weryfikacja pobranego pliku nie powiodła się — niezgodna suma kontrolna.");
  EXPECT_TRUE(overlapped) << "Fast was not installed while Slow was still downloading";
  EXPECT_FALSE(fs::exists(base / "downloads" / "changed.7z")) << "a wrong file must not be taken up by the next run";
  EXPECT_EQ(hits["changed.7z"], 1) << "bytes that arrived whole are not fetched a second time";
  EXPECT_TRUE(t.opener().opened().empty());

  // The server's copy is put right: only that archive is fetched again.
  serve(pack);
  slow.clear();
  run = RunContext{.game = run.game};
  plan_all(pack.plan);
  const auto second = obtain();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(hits["fast.7z"], 1);
  EXPECT_EQ(hits["changed.7z"], 2);
  EXPECT_EQ(test::read_file(base / "mods" / "Changed" / "c.esp"), "c");
  EXPECT_EQ(run.obtained, (std::set<fs::path>{base / "downloads" / "changed.7z"})) << "found on disk is not obtained";
}

class AcquisitionManual : public Acquisition {
 protected:
  AcquisitionManual() : Acquisition(test::TestClock::manual) {}
};

TEST_F(AcquisitionManual, APremiumPlayerGetsNexusFilesAndWaitsOnlyForWhatNexusCannotGive) {
  premium();
  auto pack = pack_of({{"Lookup", "lookup", {{"l.esp", "l"}}}, {"Twice", "twice", {{"t.esp", "t"}}}});
  PlanJson plan = pack.plan;
  plan["archives"][0]["name"] = "Lookup Archive";  // no extension
  plan["archives"][0]["source"] = {{"type", "nexus"}, {"modId", 10}, {"fileId", 20}, {"nexusMd5", md5_like('a')}};
  plan["archives"][1]["source"] = {{"type", "nexus"}, {"modId", 11}, {"fileId", 30}, {"nexusMd5", md5_like('b')}};
  plan_all(plan);
  std::vector<std::string> nexus_calls;
  host.server().Get(
      R"(/v1/games/skyrimspecialedition/mods/md5_search/(\w+)\.json)",
      [&](const httplib::Request& request, httplib::Response& response) {
        nexus_calls.push_back(request.path + " " + request.get_header_value("Authorization"));
        const bool one = request.matches[1] == md5_like('a');
        const nlohmann::json element = {{"mod", {{"mod_id", one ? 10 : 11}, {"domain_name", "skyrimspecialedition"}}},
                                        {"file_details", {{"file_id", one ? 21 : 31}}}};
        nlohmann::json reply = {
            element,
            {{"mod", {{"mod_id", 99}, {"domain_name", "skyrimspecialedition"}}}, {"file_details", {{"file_id", 5}}}}};
        if (!one) reply.push_back({{"mod", element["mod"]}, {"file_details", {{"file_id", 32}}}});
        response.set_content(reply.dump(), "application/json");
      });
  host.server().Get(R"(/v1/games/skyrimspecialedition/mods/(\d+)/files/(\d+)/download_link\.json)",
                    [&](const httplib::Request& request, httplib::Response& response) {
                      nexus_calls.push_back(request.path);
                      response.set_content(nlohmann::json::array({{{"URI", host.url("/files/lookup.7z")}}}).dump(),
                                           "application/json");
                    });
  serve(pack);

  auto result = std::async(std::launch::async, [&] { return obtain(); });
  // The player's own download of the second archive, while the launcher waits.
  for (int i = 0; i < 1000 && log_text().find("falling back to manual download") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  test::write_file(t.dir() / "Pobrane" / "Twice-11-31.7z", test::read_file(pack.archives.at("twice")));
  // Each pass of the wait starts 5 s after the last one.
  for (int seen = 0; result.wait_for(5ms) != std::future_status::ready;) {
    if (t.manual_clock()->waits() > seen) {
      seen = t.manual_clock()->waits();
      t.manual_clock()->advance(5s);
    }
  }
  const auto outcome = result.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(run.failures.empty());
  EXPECT_THAT(
      nexus_calls,
      ElementsAre("/v1/games/skyrimspecialedition/mods/md5_search/" + md5_like('a') + ".json Bearer nexus-token",
                  "/v1/games/skyrimspecialedition/mods/10/files/21/download_link.json",
                  "/v1/games/skyrimspecialedition/mods/md5_search/" + md5_like('b') + ".json Bearer nexus-token"));
  EXPECT_EQ(bearer_off_nexus.load(), 0) << "the Nexus token went to the file host";
  EXPECT_TRUE(fs::exists(base / "downloads" / "Lookup Archive-10-21.zip"));
  EXPECT_THAT(log_text(),
              HasSubstr("[install] auto-download failed for twice.7z (mod 11, file 30): Nexus nie zwrócił jednego "
                        "zgodnego archiwum. - falling back to manual download"));
  EXPECT_EQ(test::read_file(base / "mods" / "Twice" / "t.esp"), "t");
  EXPECT_EQ(test::read_file(base / "mods" / "Lookup" / "l.esp"), "l");
  const auto opened = t.opener().opened();
  ASSERT_EQ(opened.size(), 2u) << "the downloads folder and the list page, once";
  EXPECT_EQ(opened[1], api_base_url(t.app().env()) + "/api/nexus-downloads?need=11-30");
  EXPECT_EQ(run.obtained.size(), 2u);
}

TEST_F(Acquisition, ArchivesAlreadyOnDiskNeedNoPageAndNoDownloadAndABackgroundRunNeverWaits) {
  auto pack = pack_of({{"Vortexed", "v", {{"v.esp", "v"}}}, {"Missing", "m", {{"m.esp", "m"}}}});
  PlanJson plan = pack.plan;
  for (auto& archive : plan["archives"]) archive["source"] = {{"type", "nexus"}, {"modId", 7}, {"fileId", 8}};
  const fs::path vortex = fs::path(t.env().get("APPDATA").value()) / "Vortex" / "downloads" / "skyrimse";
  test::write_file(vortex / "whatever.7z", test::read_file(pack.archives.at("v")));

  run.plan = plan;
  run.install_list = {0};
  const auto found = obtain();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(*found);
  EXPECT_TRUE(t.opener().opened().empty());
  EXPECT_TRUE(hits.empty());
  EXPECT_TRUE(run.obtained.empty());
  EXPECT_EQ(test::read_file(base / "mods" / "Vortexed" / "v.esp"), "v");

  run = RunContext{.game = run.game, .background = true};
  plan_all(plan);
  const auto deferred = obtain();
  ASSERT_TRUE(deferred.has_value());
  EXPECT_TRUE(*deferred);
  EXPECT_TRUE(t.opener().opened().empty());
  EXPECT_FALSE(fs::exists(base / "mods" / "Missing"));
}

TEST_F(Acquisition, ACancelOrAnArchiveWithoutASourceEndsTheRun) {
  auto pack = pack_of({{"A", "a", {{"a.esp", "a"}}}});
  PlanJson plan = pack.plan;
  plan["archives"][0]["source"] = {{"type", "nexus"}, {"modId", 7}, {"fileId", 8}};
  plan_all(plan);
  std::stop_source cancel;
  cancel.request_stop();
  run.cancel = cancel.get_token();
  EXPECT_EQ(obtain(), std::unexpected(std::string("Instalacja anulowana.")));

  // A cancel while a download runs: the download stops and no further mod is installed.
  auto two = pack_of({{"First", "first", {{"1.esp", "1"}}}, {"Second", "second", {{"2.esp", "2"}}}}, "two");
  serve(two);
  std::stop_source later;
  before_serving = [&](const std::string& name) {
    if (name == "second.7z") later.request_stop();
  };
  run = RunContext{.game = run.game, .cancel = later.get_token()};
  plan_all(two.plan);
  EXPECT_EQ(obtain(), std::unexpected(std::string(kWaitCancelled)));
  EXPECT_FALSE(fs::exists(base / "mods" / "Second"));

  run = RunContext{.game = run.game};
  plan["archives"][0]["source"] = {{"type", "manual"}, {"name", "somewhere"}};
  plan_all(plan);
  EXPECT_EQ(obtain(), std::unexpected(std::string(
                          "a.7z: brak źródła pobierania. Dodaj adres w data/manifest-sources.json po stronie API.")));
}

class AcquisitionWaiting : public Acquisition {
 protected:
  AcquisitionWaiting() : Acquisition(test::TestClock::skipping) {}
};

TEST_F(AcquisitionWaiting, AnArchiveThatNeverArrivesFailsTheRunAfterTheOthersInstalled) {
  auto pack = pack_of({{"Here", "here", {{"h.esp", "h"}}}, {"Never", "never", {{"n.esp", "n"}}}});
  serve(pack);
  PlanJson plan = pack.plan;
  plan["archives"][1]["source"] = {{"type", "manual"}, {"name", "x"}, {"page", "https://example.invalid/x"}};
  plan_all(plan);
  const auto outcome = obtain();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error(), HasSubstr("Upłynął czas oczekiwania na pobranie: never.7z"));
  EXPECT_EQ(test::read_file(base / "mods" / "Here" / "h.esp"), "h");
  const auto opened = t.opener().opened();
  ASSERT_EQ(opened.size(), 2u) << "opened once, in the check";
  EXPECT_EQ(opened[1], api_base_url(t.app().env()) + "/api/nexus-downloads?archive=never");
}

TEST(DownloadList, TheQueryNamesNexusFilesAndPageArchives) {
  const PlanJson nexus = {{"id", "n"}, {"source", {{"type", "nexus"}, {"modId", 5}, {"fileId", 6}}}};
  const PlanJson nexus_no_file = {{"id", "n2"}, {"source", {{"type", "nexus"}, {"modId", 5}}}};
  const PlanJson page = {{"id", "p&q"}, {"source", {{"type", "manual"}, {"page", "https://x"}}}};
  EXPECT_EQ(download_list_url("http://b", "", {&nexus, &nexus_no_file, &page}),
            "http://b/api/nexus-downloads?need=5-6&archive=p%26q");
  EXPECT_EQ(download_list_url("http://b", "?server=s2", {&page}),
            "http://b/api/nexus-downloads?server=s2&archive=p%26q");
  EXPECT_EQ(download_list_url("http://b", "", {&nexus_no_file}), "http://b/api/nexus-downloads");
}

TEST(ArchiveSources, EachArchiveComesFromWhereItsSourceAndThePlayersAccountAllow) {
  const std::string md5(32, 'a');
  struct Case {
    const char* what;
    PlanJson archive;
    ArchiveSource free_player;
    ArchiveSource premium_player;
    bool looked_for_free;     // may already be on disk from the player's own download
    bool looked_for_premium;
  };
  const Case cases[] = {
      {"a plain link", {{"source", {{"type", "url"}, {"url", "https://x/a.7z"}}}}, ArchiveSource::download,
       ArchiveSource::download, false, false},
      {"a Nexus file", {{"source", {{"type", "nexus"}, {"modId", 5}, {"fileId", 6}}}}, ArchiveSource::player,
       ArchiveSource::nexus, true, false},
      {"a page with a Nexus MD5",
       {{"size", 10}, {"source", {{"type", "manual"}, {"page", "https://www.nexusmods.com/x"}, {"modId", 5}, {"nexusMd5", md5}}}},
       ArchiveSource::player, ArchiveSource::nexus, true, false},
      {"a page whose MD5 lacks the size",
       {{"source", {{"type", "manual"}, {"page", "https://www.nexusmods.com/x"}, {"modId", 5}, {"nexusMd5", md5}}}},
       ArchiveSource::player, ArchiveSource::player, true, true},
      {"a page alone", {{"source", {{"type", "manual"}, {"page", "https://github.com/x"}}}}, ArchiveSource::player,
       ArchiveSource::player, true, true},
      {"a name alone", {{"source", {{"type", "manual"}, {"name", "a.7z"}}}}, ArchiveSource::none, ArchiveSource::none,
       false, false},
      {"no source", PlanJson::object(), ArchiveSource::none, ArchiveSource::none, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_source(c.archive, false), c.free_player) << c.what;
    EXPECT_EQ(archive_source(c.archive, true), c.premium_player) << c.what;
    EXPECT_EQ(player_may_have_it(c.archive, false), c.looked_for_free) << c.what;
    EXPECT_EQ(player_may_have_it(c.archive, true), c.looked_for_premium) << c.what;
  }
}

}  // namespace
}  // namespace morvik
