#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "install/skse_install.hpp"
#include "mo2/skse.hpp"
#include "platform/process_runner.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/fake_http_server.hpp"
#include "support/pe_builder.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A synthetic SKSE release packed with the real 7-Zip: the loader and runtime DLL in a top folder
// named after the archive, with SKSE's Papyrus scripts under Data.
std::string pack_skse(const fs::path& dir, const std::string& top, const std::string& dll) {
  const fs::path src = dir / "skse-src";
  test::write_file(src / top / "skse64_loader.exe", "loader " + top);
  test::write_file(src / top / dll, "runtime " + dll);
  test::write_file(src / top / "Data" / "Scripts" / "skse.pex", "papyrus");
  test::write_file(src / top / "Data" / "Scripts" / "Source" / "SKSE.psc", "source");
  const fs::path archive = dir / (top + ".7z");
  ProcessRequest pack{.program = test::seven_zip_program(), .args = {"a", archive.string(), "."}, .working_dir = src};
  EXPECT_TRUE(run_process(pack).value().succeeded());
  test::remove_tree(src);
  const std::string bytes = test::read_file(archive);
  fs::remove(archive);
  return bytes;
}

class SkseInstall : public ::testing::Test {
 protected:
  SkseInstall() : t({.clock = test::TestClock::manual}) {
    archive = pack_skse(t.dir().path(), "skse64_2_02_06", "skse64_1_6_1170.dll");
    nexus_archive = pack_skse(t.dir().path(), "skse64_2_03_01", "skse64_1_7_104.dll");
    site.server().Get("/beta/skse64_2_02_06.7z", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.set_content(archive, "application/x-7z-compressed");
    });
    const json table = {{"builds",
                         {{{"store", "Steam"}, {"version", "1.6.1170.0"}, {"archive", "skse64_2_02_06.7z"}, {"size", archive.size()},
                           {"source", {{"type", "website"}}}, {"runtimeDll", "skse64_1_6_1170.dll"},
                           {"archiveSha256", sha256_hex(archive)}, {"loaderSha256", sha256_hex("loader skse64_2_02_06")},
                           {"runtimeDllSha256", sha256_hex("runtime skse64_1_6_1170.dll")}},
                          {{"store", "Steam"}, {"version", "1.7.104.0"}, {"archive", "skse64_2_03_01.7z"}, {"size", nexus_archive.size()},
                           {"source", {{"type", "nexus"}, {"modId", 30379}, {"fileId", 795992}}},
                           {"runtimeDll", "skse64_1_7_104.dll"}, {"archiveSha256", sha256_hex(nexus_archive)}},
                          {{"store", "GOG"}, {"version", "1.6.1179.0"}, {"archive", "skse64_2_02_06_gog.7z"}, {"size", 1},
                           {"source", {{"type", "website"}}}, {"runtimeDll", "skse64_1_6_1179.dll"}}}}};
    test::write_file(t.dir() / "skse.json", table.dump());
    t.env().set("MORVIK_SKSE_TABLE", (t.dir() / "skse.json").string());
    t.env().set("MORVIK_SKSE_URL", site.url());
    t.env().set("PATH", test::tools_path());
    test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{});
    test::write_file(game / "steam_api64.dll", "steam");
    test::write_file(game / "skse64_1_5_97.dll", "an old build's");
    test::write_file(game / "skse64_readme.txt", "not a root file");
    t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                                 {std::string(settings_keys::kIsolatedGame), false},
                                 {std::string(settings_keys::kBaseDirPath), base.string()}});
  }
  json install(bool force = false) { return t.call("install_skse", {{"opts", {{"force", force}}}}).value(); }

  test::TestApp t;
  test::FakeHttpServer site;
  std::string archive;
  std::string nexus_archive;
  std::atomic<int> downloads{0};
  const fs::path game = t.dir() / "Game";
  const fs::path base = t.dir() / "MorvikRP";
};

TEST_F(SkseInstall, TheWebsiteBuildGoesIntoItsModAndBesideTheGame) {
  // A cached archive with one changed byte is set aside and fetched again.
  std::string broken = archive;
  broken[broken.size() / 2] ^= 1;
  test::write_file(base / "downloads" / "skse64_2_02_06.7z", broken);

  ASSERT_EQ(install(), (json{{"success", true}}));
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(test::read_file(game / "skse64_loader.exe"), "loader skse64_2_02_06");
  EXPECT_EQ(test::read_file(game / "skse64_1_6_1170.dll"), "runtime skse64_1_6_1170.dll");
  EXPECT_FALSE(fs::exists(game / "skse64_1_5_97.dll"));
  EXPECT_TRUE(fs::exists(game / "skse64_readme.txt"));
  EXPECT_EQ(test::read_file(base / "mods" / "SKSE" / "Scripts" / "skse.pex"), "papyrus");
  EXPECT_THAT(test::read_file(base / "mods" / "SKSE" / "meta.ini"), HasSubstr("name=SKSE\r\nrepository=\r\nmorvikKveldManaged=true\r\n"));
  EXPECT_FALSE(fs::exists(base / ".skse"));
  EXPECT_FALSE(fs::exists(base / "downloads" / "skse64_2_02_06.7z")) << "its files are in place";
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(base / "downloads")) {
    set_aside |= entry.path().filename().string().starts_with("skse64_2_02_06.invalid-");
  }
  EXPECT_TRUE(set_aside);
  EXPECT_EQ(skse_check(game, skse_table(t.app()).value()), std::nullopt);

  // Again, forced: the previous mod goes aside and away, the record of root files is emptied.
  t.app().settings().set(std::string(settings_keys::kInstalledRootHash), "abc");
  ASSERT_EQ(install(true)["success"], true);
  EXPECT_EQ(downloads.load(), 2);
  EXPECT_EQ(t.app().settings().get(settings_keys::kInstalledRootHash), "");
  EXPECT_FALSE(fs::exists(base / "mods" / ".morvik-skse-previous"));

  // Without MO2 the scripts go into the game's Data and nothing below the instance's mods.
  fs::remove_all(base / "mods");
  t.app().settings().set(std::string(settings_keys::kMo2Enabled), false);
  ASSERT_EQ(install()["success"], true);
  EXPECT_EQ(test::read_file(game / "Data" / "Scripts" / "skse.pex"), "papyrus");
  EXPECT_FALSE(fs::exists(base / "mods"));
}

TEST_F(SkseInstall, RefusalsBeforeAnythingIsTouched) {
  site.server().Get("/beta/bad.7z", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  {
    const auto claim = t.app().state().install.try_claim();
    EXPECT_EQ(install()["error"], "An install is already running - cancel it first.");
  }
  t.app().settings().set(std::string(settings_keys::kIsolatedGame), true);
  EXPECT_EQ(install()["error"], "Najpierw zainstaluj kopię gry. SKSE musi znajdować się w oddzielnej kopii, a nie w oryginalnym Skyrimie.");
  t.app().settings().set(std::string(settings_keys::kIsolatedGame), false);

  // A build whose archive digest nobody has published is never installed.
  fs::remove(game / "steam_api64.dll");
  test::write_file(game / "Galaxy64.dll", "gog");
  test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{.version = std::array<std::uint16_t, 4>{1, 6, 1179, 0}});
  EXPECT_THAT(install()["error"].get<std::string>(), HasSubstr("nie zna jeszcze sumy kontrolnej archiwum skse64_2_02_06_gog.7z"));
  test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{.version = std::array<std::uint16_t, 4>{1, 6, 640, 0}});
  EXPECT_EQ(install()["error"], "Launcher nie ma zgodnej wersji SKSE dla Skyrim GOG 1.6.640.0.");
  EXPECT_TRUE(fs::exists(game / "skse64_1_5_97.dll"));
  EXPECT_EQ(downloads.load(), 0);
}

TEST_F(SkseInstall, TheNexusBuildWaitsForThePlayersOwnDownload) {
  test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{.version = std::array<std::uint16_t, 4>{1, 7, 104, 0}});
  EXPECT_FALSE(t.app().state().install.request_stop());  // nothing runs: no later run hears it
  t.app().settings().set("nexusUser", json{{"name", "Gracz"}, {"isPremium", nullptr}});  // not premium, however stored
  auto run = std::async(std::launch::async, [this] { return install(); });
  // The page opens, the player is asked to confirm, and the browser drops the file.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The line comes just after the page opens: both are awaited.
  const std::string confirm = "Potwierdź pobranie SKSE w Nexus Mods. Launcher zainstaluje je po pobraniu.";
  const auto asked = [&] {
    const auto texts = t.sink().progress_texts();
    return std::ranges::find(texts, confirm) != texts.end();
  };
  while ((t.opener().opened().empty() || !asked()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(t.opener().opened(),
            std::vector<std::string>{"https://www.nexusmods.com/skyrimspecialedition/mods/30379?tab=files&show_file=795992"});
  EXPECT_THAT(t.sink().progress_texts(), testing::Contains(confirm));
  test::write_file(t.home() / "Downloads" / "Skyrim Script Extender-30379-2-3-1.7z", nexus_archive);
  while (run.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    t.manual_clock()->advance(5s);
  }
  ASSERT_EQ(run.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(run.get(), (json{{"success", true}}));
  EXPECT_EQ(test::read_file(game / "skse64_1_7_104.dll"), "runtime skse64_1_7_104.dll");
  EXPECT_TRUE(fs::exists(t.home() / "Downloads" / "Skyrim Script Extender-30379-2-3-1.7z")) << "the player's own file stays";

  // The automatic update never asks the player: nothing opens, and the caller hears why.
  fs::remove(t.home() / "Downloads" / "Skyrim Script Extender-30379-2-3-1.7z");
  fs::remove(game / "skse64_1_7_104.dll");
  const auto opened_before = t.opener().opened().size();
  EXPECT_EQ(install_skse_into(t.app(), game, true, {}, false), std::unexpected(std::string(kSkseNeedsPlayer)));
  EXPECT_EQ(t.opener().opened().size(), opened_before);

  // The player's cancel ends the wait at once.
  fs::remove(t.home() / "Downloads" / "Skyrim Script Extender-30379-2-3-1.7z");
  fs::remove(game / "skse64_1_7_104.dll");
  auto cancelled = std::async(std::launch::async, [this] { return install(); });
  while (t.opener().opened().size() < 2 && std::chrono::steady_clock::now() < deadline + 20s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(t.app().state().install.request_stop());
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), (json{{"success", false}, {"error", "Cancelled"}}));
}

// The demo world's SKSE: its site, its release and its table, into a copy of its game.
TEST(DemoSkse, TheDemoGameGetsItsSkse) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoPlayer player;
  auto& [demo, t, game] = player;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  ASSERT_EQ(t.call("install_skse", {{"opts", json::object()}}).value(), (json{{"success", true}}));
  EXPECT_EQ(skse_check(game, skse_table(t.app()).value()), std::nullopt);
  EXPECT_TRUE(fs::exists(t.dir() / "MorvikRP" / "mods" / "SKSE" / "Scripts" / "skse.pex"));
  EXPECT_TRUE(demo.said("/kveld/skse/beta/skse64_2_02_06.7z -> 200"));
}

}  // namespace
}  // namespace morvik
