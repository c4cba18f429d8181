#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "game/clean_masters.hpp"
#include "game/isolated_copy.hpp"
#include "support/demo_backend.hpp"
#include "support/fake_http_server.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kOutside =
    "Choose an install location OUTSIDE your Skyrim folder. Portable install is for compatibility. If you lack the "
    "diskspace, turn off portable install.";

// The community backend as the copy talks to it: a manifest that accepts the synthetic game and
// names one Creation, the server's load order, and a client for Steam 1.7.104.
class Backend {
 public:
  Backend() {
    m_server.server().Get("/api/manifest", [this](const httplib::Request&, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      res.set_content(m_manifest.dump(), "application/json");
    });
    m_server.server().Get("/api/serverinfo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"Morvik","loadOrder":["Skyrim.esm","Demo.esp",7]})", "application/json");
    });
    m_server.server().Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"runtime":"steam-1.7.104","client":"2.4.0"})", "application/json");
    });
  }
  void accept_exe(const std::string& digest) {
    const std::scoped_lock lock(m_mutex);
    m_manifest = {{"version", "1.0"},
                  {"gameExes", {digest}},
                  {"creations", {{"files", {{{"name", "ccDEMSSE001-Lantern.esl"}, {"to", "Data/ccDEMSSE001-Lantern.esl"}},
                                            {{"name", "evil"}, {"to", "../../outside.esl"}}}}}}};
  }
  [[nodiscard]] std::string url() const { return m_server.url(); }

 private:
  std::mutex m_mutex;
  json m_manifest = json::object();
  test::FakeHttpServer m_server;
};

class IsolatedInstall : public ::testing::Test {
 protected:
  IsolatedInstall() : t(test::backend_at(backend.url())) {
    t.env().set("PATH", test::tools_path());  // 7-Zip, as MO2 is set up with it
    test::write_file(t.dir() / "masters.json", R"({"masters": []})");
    t.env().set("MORVIK_MASTERS_TABLE", (t.dir() / "masters.json").string());
    const fs::path profile = t.home() / "Documents" / "My Games" / "Skyrim Special Edition";
    test::write_file(profile / "SkyrimPrefs.ini", "[Display]\r\niSize W=1920\r\n");
    test::write_file(profile / "Skyrim.ini", "[General]\r\nsLanguage=ENGLISH\r\n");
    // The player's game: a Steam 1.6 build with Creation Club content, a mod and odd letter case.
    test::write_pe_image(source / "SkyrimSE.exe", test::PeOptions{});
    for (const char* file : {"steam_api64.dll", "Data/Skyrim.esm", "Data/Dawnguard.esm", "Data/Dawnguard.bsa",
                             "Data/Skyrim - Textures0.bsa", "Data/ccQDRSSE001-SurvivalMode.esl", "Data/SomeMod.esp",
                             "Data/Video/BGS_Logo.bik", "Data/Strings/skyrim_english.STRINGS"}) {
      test::write_file(source / file, std::string("vanilla ") + file);
    }
    backend.accept_exe(sha256_file(source / "SkyrimSE.exe").value());
    t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), source.string()}});
    // MO2 is already there (an unstamped instance is trusted), so nothing is downloaded.
    for (const fs::path& base : {games / "MorvikRP", games / "MorvikRP" / "steam-1.7.104"}) {
      test::write_file(base / "ModOrganizer.exe", "mo2");
    }
  }

  json create(const json& base_dir, bool force = false) {
    return t.call("game_create_isolated", {{"baseDir", base_dir}, {"opts", {{"force", force}}}}).value();
  }
  std::vector<std::string> progress_lines() {
    std::vector<std::string> lines;
    for (const auto& [name, payload] : t.sink().events()) {
      if (name == "isolated:progress") lines.push_back(payload.get<std::string>());
    }
    return lines;
  }
  json setting(std::string_view key) { return t.app().settings().get(key); }

  Backend backend;
  test::TestApp t;
  const fs::path source = t.dir() / "Steam" / "Skyrim Special Edition";
  const fs::path games = t.dir() / "Games";
  const fs::path copy = games / "MorvikRP" / "skyrim";
};

TEST_F(IsolatedInstall, CopiesTheVanillaGameIntoAMorvikRPFolderAndReusesTheReadyCopy) {
  t.app().settings().set_many({{std::string(settings_keys::kIsolatedGame), false}});
  const json made = create("  " + games.string() + "/  ");
  ASSERT_EQ(made, (json{{"success", true}, {"dir", (games / "MorvikRP").string()}}));

  for (const char* file : {"SkyrimSE.exe", "Data/Skyrim.esm", "Data/Dawnguard.bsa", "Data/Skyrim - Textures0.bsa",
                           "Data/Video/BGS_Logo.bik", "Data/Strings/skyrim_english.STRINGS"}) {
    EXPECT_TRUE(fs::is_regular_file(copy / file)) << file;
  }
  EXPECT_FALSE(fs::exists(copy / "Data" / "ccQDRSSE001-SurvivalMode.esl"));
  EXPECT_FALSE(fs::exists(copy / "Data" / "SomeMod.esp"));
  EXPECT_EQ(test::read_file(copy / "vanilla-copy-complete.json"), R"({"files":8})");
  EXPECT_EQ(test::read_file(copy / "Skyrim.ccc"), "");
  EXPECT_TRUE(fs::exists(games / "MorvikRP" / "morvik-instance.txt"));
  EXPECT_EQ(setting(settings_keys::kBaseDirPath), (games / "MorvikRP").string());
  EXPECT_EQ(setting(settings_keys::kIsolatedGame), true);
  EXPECT_EQ(test::read_file(games / "MorvikRP" / "profiles" / "MorvikRP" / "skyrimprefs.ini").find("iSize W=1920") != std::string::npos,
            true)
      << "the profile INIs are seeded from the player's";
  const auto lines = progress_lines();
  EXPECT_EQ(lines.front(), "Installing Mod Organizer 2…");
  EXPECT_THAT(lines, Contains("Copying vanilla game files… 100% (8/8 files, Data/Strings/skyrim_english.STRINGS)"));
  EXPECT_EQ(lines.back(), "Cleaning the Skyrim masters…");
  EXPECT_EQ(t.call("game_isolated_status").value()["ready"], true);

  // A ready copy is reused as it is: nothing copied, nothing removed without a forced run. A
  // folder named MorvikRP is taken as it is.
  t.sink().clear();
  test::write_file(copy / "Data" / "SKSE" / "Plugins" / "other.dll", "a mod's plugin");
  fs::last_write_time(copy / "Data" / "Skyrim.esm", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(copy / "Data" / "Skyrim.esm");
  EXPECT_EQ(create((games / "MorvikRP").string())["dir"], (games / "MorvikRP").string());
  EXPECT_THAT(progress_lines(), Not(Contains(HasSubstr("Copying vanilla game files"))));
  EXPECT_EQ(fs::last_write_time(copy / "Data" / "Skyrim.esm"), stamp);
  EXPECT_TRUE(fs::exists(copy / "Data" / "SKSE" / "Plugins" / "other.dll"));
}

TEST_F(IsolatedInstall, ForceCopiesAgainOnlyWhenTheSourceAndTheDiskAllowIt) {
  MORVIK_SKIP_ON_WINDOWS("makes a symbolic link, which std::filesystem cannot make on Windows");
  ASSERT_EQ(create(games.string())["success"], true);
  test::write_file(copy / "Data" / "ccDEMSSE001-Lantern.esl", "an old Creation");
  test::write_file(copy / "Data" / "SKSE" / "Plugins" / "skse64_steam_loader.dll", "SKSE");
  test::write_file(copy / "Data" / "SKSE" / "Plugins" / "other.dll", "a mod's plugin");
  test::write_file(games / "outside.esl", "not the copy's");

  // Not enough room for what the new source adds: the old copy stays whole.
  test::write_file(source / "Data" / "Skyrim.esm", "a newer Skyrim.esm, twice the size of the old one's bytes");
  t.app().service<DiskSpace>().free = [](const fs::path&) { return std::uint64_t{10}; };
  EXPECT_THAT(create(games.string(), true)["error"].get<std::string>(), HasSubstr("Za mało miejsca na dysku na kopię gry"));
  EXPECT_TRUE(fs::exists(copy / "vanilla-copy-complete.json"));
  EXPECT_EQ(test::read_file(copy / "Data" / "Skyrim.esm"), "vanilla Data/Skyrim.esm");
  t.app().service<DiskSpace>().free = {};

  // A source without Skyrim.esm: the old copy stays whole too.
  fs::rename(source / "Data" / "Skyrim.esm", t.dir() / "Skyrim.esm");
  EXPECT_EQ(create(games.string(), true)["error"], "Skyrim.esm not found in Data - is the Skyrim path correct?");
  EXPECT_TRUE(fs::exists(copy / "vanilla-copy-complete.json"));
  EXPECT_EQ(test::read_file(copy / "Data" / "Skyrim.esm"), "vanilla Data/Skyrim.esm");
  fs::rename(t.dir() / "Skyrim.esm", source / "Data" / "Skyrim.esm");

  // A Data folder of the copy that is a link (here into the player's own game) is never written
  // or deleted through.
  fs::rename(copy / "Data", t.dir() / "copy Data");
  fs::create_directory_symlink(source / "Data", copy / "Data");
  const std::string players_master = test::read_file(source / "Data" / "Skyrim.esm");
  EXPECT_THAT(create(games.string(), true)["error"].get<std::string>(), HasSubstr("jest dowiązaniem do innego miejsca"));
  EXPECT_EQ(test::read_file(source / "Data" / "Skyrim.esm"), players_master);
  fs::remove(copy / "Data");
  fs::rename(t.dir() / "copy Data", copy / "Data");

  // With a good source, the Creations go, the vanilla files come again and the stray plugin goes;
  // SKSE's own file and whatever lies outside the copy stay. So does nothing of another store's
  // game the copy was made from before.
  test::write_file(copy / "Galaxy64.dll", "from a GOG copy");
  t.sink().clear();
  ASSERT_EQ(create(games.string(), true)["success"], true);
  EXPECT_EQ(test::read_file(copy / "Data" / "Skyrim.esm"), test::read_file(source / "Data" / "Skyrim.esm"));
  EXPECT_FALSE(fs::exists(copy / "Data" / "ccDEMSSE001-Lantern.esl"));
  EXPECT_FALSE(fs::exists(copy / "Data" / "SKSE" / "Plugins" / "other.dll"));
  EXPECT_TRUE(fs::exists(copy / "Data" / "SKSE" / "Plugins" / "skse64_steam_loader.dll"));
  EXPECT_TRUE(fs::exists(games / "outside.esl"));
  EXPECT_FALSE(fs::exists(copy / "Galaxy64.dll"));
  const auto lines = progress_lines();
  for (const char* line : {"Removing the old vanilla game files…", "Removing the Creation Club files…",
                           "Removed 1 stray file(s) from the game copy"}) {
    EXPECT_THAT(lines, Contains(line));
  }
}

TEST_F(IsolatedInstall, RefusalsNameTheReasonAndLeaveTheSavedBaseAsItWas) {
  t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), "/old/base"}});
  std::string source_upper = source.string();
  source_upper.replace(source_upper.rfind("Skyrim Special Edition"), 22, "SKYRIM special edition");

  EXPECT_EQ(create(source_upper + "/")["error"], kOutside) << "letter case and the trailing separator do not hide the game";
  test::write_file(source.parent_path() / "morvik-instance.txt", "");
  EXPECT_EQ(create(source.parent_path().string())["error"], kOutside) << "a launcher folder holding the game";
  EXPECT_EQ(create("relative/Games")["error"], "Podaj pełną ścieżkę folderu instalacji (zaczynającą się od /).");
  {
    const auto claim = t.app().state().install.try_claim();
    EXPECT_EQ(create(games.string())["error"], "An install is already running - cancel it first.");
  }
  // A failure after the base was saved (here: a source without Skyrim.esm, found once MO2 is in
  // place) puts the previous base back.
  fs::remove(source / "Data" / "Skyrim.esm");
  EXPECT_EQ(create(games.string())["error"], "Skyrim.esm not found in Data - is the Skyrim path correct?");
  EXPECT_TRUE(fs::exists(games / "MorvikRP" / ".mo2-integrity.json")) << "after MO2 was ensured";
  EXPECT_FALSE(fs::exists(copy / "vanilla-copy-complete.json"));

  fs::remove_all(t.home() / "Documents");
  EXPECT_EQ(create(games.string())["error"], "You must run vanilla skyrim at least once.");
  fs::remove(source / "SkyrimSE.exe");
  EXPECT_THAT(create(games.string())["error"].get<std::string>(), Not(HasSubstr("OUTSIDE")));
  EXPECT_EQ(setting(settings_keys::kBaseDirPath), "/old/base");
}

TEST_F(IsolatedInstall, ASteam17104SourceMovesAsideFromAnOlderBuildsCopy) {
  test::write_pe_image(source / "SkyrimSE.exe", test::PeOptions{.version = std::array<std::uint16_t, 4>{1, 7, 104, 0}});
  t.app().state().game_exe_digests.set_steam_1_7_104(sha256_file(source / "SkyrimSE.exe").value());
  test::write_pe_image(copy / "SkyrimSE.exe", test::PeOptions{});  // a 1.6 copy made earlier

  EXPECT_EQ(create(games.string())["dir"], (games / "MorvikRP" / "steam-1.7.104").string());
  EXPECT_TRUE(fs::exists(games / "MorvikRP" / "steam-1.7.104" / "skyrim" / "vanilla-copy-complete.json"));
  EXPECT_FALSE(fs::exists(copy / "Data")) << "the older copy is left alone";

  // When that folder holds another build as well, the player is asked for an empty one.
  test::write_pe_image(games / "MorvikRP" / "steam-1.7.104" / "skyrim" / "SkyrimSE.exe", test::PeOptions{});
  EXPECT_EQ(create(games.string())["error"], "Docelowy folder Skyrim ma inną wersję gry. Wybierz pusty folder dla Steam 1.7.104.");
}

// The Play click's copy step in the demo world: MO2 from the demo's release, the demo masters
// cleaned in the copy (never in the player's game), the server's load order in the profile.
TEST(DemoIsolatedInstall, TheDemoGameBecomesAReadyCopy) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoBackend demo;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  test::TestApp t(test::backend_at(demo.base()));
  t.env().set("PATH", test::tools_path());
  t.env().set("MORVIK_MO2_ARCHIVE_URL", demo.mo2_url());
  t.env().set("MORVIK_MO2_ARCHIVE_SHA256", demo.mo2_sha256());
  t.env().set("MORVIK_MASTERS_TABLE", demo.masters_table());
  const fs::path profile = t.home() / "Documents" / "My Games" / "Skyrim Special Edition";
  test::write_file(profile / "SkyrimPrefs.ini", "[Display]\r\niSize W=1280\r\n");
  test::write_file(profile / "Skyrim.ini", "[General]\r\n");
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), demo.game_dir()},
                               {std::string(settings_keys::kBaseDirPath), (t.dir() / "Games").string()}});

  const json made = t.call("game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}}).value();
  ASSERT_EQ(made["success"], true) << made.dump();
  const fs::path base = made["dir"].get<std::string>();
  const fs::path copy = base / "skyrim";
  EXPECT_EQ(base, t.dir() / "Games" / "MorvikRP");
  EXPECT_TRUE(fs::is_regular_file(base / "ModOrganizer.exe"));
  EXPECT_TRUE(fs::is_regular_file(copy / "Data" / "Skyrim - Textures8.bsa"));
  EXPECT_FALSE(fs::exists(copy / "Data" / "ccDEMSSE001-Lantern.esl")) << "Creations come later, from the plan";
  const auto table = master_table(t.app()).value();
  EXPECT_TRUE(masters_cleaned(copy, table));
  EXPECT_FALSE(masters_cleaned(demo.game_dir(), table)) << "the player's own game is never patched";
  EXPECT_EQ(test::read_file(base / "profiles" / "MorvikRP" / "loadorder.txt").find("DemoArmors.esp") != std::string::npos, true);
  EXPECT_EQ(t.call("game_isolated_status").value()["ready"], true);

  // The editors then work on what the copy made: the seeded profile and the copy's control map
  // (first the launcher's own, as its resource folder holds it).
  fs::create_directories(t.dir() / "resources");
  fs::copy_file(fs::path(MORVIK_SOURCE_RESOURCE_DIR) / "controlmap.txt", t.dir() / "resources" / "controlmap.txt");
  const json graphics = t.call("graphics_load").value();
  EXPECT_EQ(graphics["exists"], true);
  EXPECT_EQ(graphics["width"], 1280);
  EXPECT_EQ(t.call("game_hotkeys_save", {{"keys", {{"Jump", 58}}}}).value()["ok"], true);
  EXPECT_EQ(t.call("game_hotkeys_load").value()["keys"]["Jump"], 58);
  EXPECT_TRUE(fs::is_regular_file(copy / "Data" / "Interface" / "Controls" / "PC" / "controlmap.txt"));
}

}  // namespace
}  // namespace morvik
