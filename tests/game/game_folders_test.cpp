#include "game/game_folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "game_settings/ini_file.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using test::TestApp;
using test::read_file;
using test::write_file;

class GameFolders : public ::testing::Test {
 protected:
  GameFolders() {
    base = t.dir() / "MorvikRP";
    own = t.dir() / "Skyrim Special Edition";
    make_game(own, {1, 6, 1170, 0}, "steam_api64.dll");
    t.app().settings().set_many({{"baseDirPath", base.string()}, {"skyrimPath", own.string()}});
  }

  static void make_game(const std::filesystem::path& dir, std::array<std::uint16_t, 4> version, const char* store) {
    test::PeOptions options;
    options.version = version;
    test::write_pe_image(dir / "SkyrimSE.exe", options);
    write_file(dir / store, "");
  }

  std::string target(std::string_view what) {
    const auto result = target_game_dir(t.app(), what);
    return result ? result->string() : result.error();
  }

  TestApp t;
  std::filesystem::path base;
  std::filesystem::path own;
};

TEST_F(GameFolders, WhichGameFolderIsInUse) {
  const auto copy = base / "skyrim";
  EXPECT_EQ(isolated_dir(t.app()), copy);
  EXPECT_FALSE(is_copy_ready(t.app()));
  EXPECT_EQ(active_game_dir(t.app()), own) << "no copy yet: the player's own folder";
  EXPECT_EQ(target("SKSE"),
            "Najpierw zainstaluj kopię gry. SKSE musi znajdować się w oddzielnej kopii, a nie w oryginalnym Skyrimie.");

  make_game(copy, {1, 6, 1170, 0}, "steam_api64.dll");
  EXPECT_TRUE(is_copy_ready(t.app())) << "a 1.6 copy needs no completion marker";
  EXPECT_EQ(active_game_dir(t.app()), copy);
  EXPECT_EQ(target("the cleaned masters"), copy.string());

  make_game(copy, {1, 7, 104, 0}, "steam_api64.dll");
  EXPECT_FALSE(is_copy_ready(t.app())) << "a 1.7.104 copy is ready only with its marker";
  write_file(copy / "vanilla-copy-complete.json", "{}");
  EXPECT_TRUE(is_copy_ready(t.app()));
  const auto status = [&] { return t.call("game_isolated_status").value(); };
  EXPECT_EQ(status(), (nlohmann::json{{"enabled", true}, {"ready", true}, {"dir", copy.string()}, {"base", base.string()}}));

  t.app().settings().set("isolatedGame", false);
  EXPECT_EQ(status()["enabled"], false);
  EXPECT_EQ(active_game_dir(t.app()), own);
  EXPECT_EQ(target("SKSE"), own.string());
  t.app().settings().set("skyrimPath", "");
  EXPECT_EQ(target("SKSE"), "Nie znaleziono folderu gry. Zainstaluj kopię lub wskaż poprawny folder Skyrima.");
}

TEST_F(GameFolders, PathsOverlapAndInstanceMarkers) {
  MORVIK_SKIP_ON_WINDOWS("makes a symbolic link, which std::filesystem cannot make on Windows");
  struct Case {
    std::string a, b;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {"D:\\Games\\Skyrim", "d:\\games\\skyrim\\", true},
      {"D:\\Games\\Skyrim", "D:\\Games\\SkyrimCopy", false},
      {"/games/skyrim", "/games/skyrim/Data", true},
      {"/games/Skyrim/", "/GAMES/skyrim", true},
      {"/games/skyrim", "/games/skyrim2", false},
      {"\\\\?\\C:\\MorvikRP", "C:\\MorvikRP\\skyrim", true},
      {"", "/games/skyrim", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
  std::filesystem::create_directories(base / "skyrim");
  std::filesystem::create_directory_symlink(base, t.dir() / "link");
  EXPECT_TRUE(paths_overlap(t.dir() / "link" / "skyrim", base)) << "symbolic links are resolved";

  EXPECT_FALSE(is_instance_folder(base));
  write_file(base / "morvik-kveld-instance.txt", "");
  EXPECT_TRUE(is_instance_folder(base));
  std::filesystem::remove(base / "morvik-kveld-instance.txt");
  write_file(base / "morvik-instance.txt", "");
  EXPECT_TRUE(is_instance_folder(base));
}

TEST_F(GameFolders, SeedsProfileInisFromThePlayersGame) {
  const auto documents = t.home() / "Documents" / "My Games" / "Skyrim Special Edition";
  write_file(documents / "Skyrim.ini", "[General]\nsLanguage=POLISH\n");
  write_file(documents / "SkyrimPrefs.ini", "[Display]\nbFull Screen=1\n");
  write_file(own / "Skyrim" / "SkyrimPrefs.ini", "[Display]\r\nbFull Screen=1\r\nbBorderless=0\r\niSize H=1080\r\n");

  seed_profile_inis(t.app(), own);
  const auto profile = base / "profiles" / "MorvikRP";
  EXPECT_EQ(read_file(profile / "skyrim.ini"), "[General]\nsLanguage=POLISH\n");
  EXPECT_TRUE(std::filesystem::exists(profile / "skyrimcustom.ini"));
  EXPECT_EQ(read_file(profile / "skyrimprefs.ini"), "[Display]\r\nbFull Screen=0\r\nbBorderless=1\r\niSize H=1080\r\n");
  EXPECT_THAT(read_file(t.app().log().file()),
              ::testing::HasSubstr("[isolated] seeded profile SkyrimPrefs.ini from " + (own / "Skyrim" / "SkyrimPrefs.ini").string()));

  // Seeding again keeps what the profile has.
  write_file(profile / "skyrimprefs.ini", "[Display]\nbBorderless=0\n");
  seed_profile_inis(t.app(), own);
  EXPECT_EQ(read_file(profile / "skyrimprefs.ini"), "[Display]\nbBorderless=0\n");
}

TEST_F(GameFolders, NoGameFolderSeedsNothingFromTheWorkingFolder) {
  const auto before = std::filesystem::current_path();
  write_file(t.dir() / "Skyrim_Default.ini", "[Planted]\nbEvil=1\n");
  t.app().settings().set("skyrimPath", "");
  std::filesystem::current_path(t.dir().path());
  const auto skyrim = ensure_profile_ini(t.app(), "skyrim.ini");  // no game folder, no copy
  std::filesystem::current_path(before);
  ASSERT_TRUE(skyrim.has_value());
  EXPECT_FALSE(std::filesystem::exists(*skyrim)) << "nothing to seed from";
}

TEST_F(GameFolders, GameDefaultsApplyOnce) {
  write_file(t.dir() / "resources" / "controlmap.txt", "Forward\t0x11\t0xff\n");
  const auto copy = base / "skyrim";
  make_game(copy, {1, 6, 1170, 0}, "steam_api64.dll");
  write_file(copy / "Skyrim.ccc", "ccBGSSSE001-Fish.esm\n");
  write_file(copy / "Skyrim_Default.ini", "[Bethesda.net]\nbEnablePlatform=1\n");
  const auto profile = base / "profiles" / "MorvikRP";

  apply_game_defaults(t.app(), copy);
  EXPECT_EQ(read_file(profile / "skyrimprefs.ini"), "[Display]\r\nbFull Screen=0\r\nbBorderless=1\r\n");
  EXPECT_EQ(t.app().settings().get("forcedDefaultsApplied"), true);
  EXPECT_EQ(read_file(copy / "Data" / "Interface" / "Controls" / "PC" / "controlmap.txt"), "Forward\t0x11\t0xff\n");
  EXPECT_EQ(read_file(copy / "Skyrim.ccc"), "");
  EXPECT_EQ(ini_get(ini_read(profile / "skyrim.ini").value(), "bethesda.net", "benableplatform"), "0");
  const auto settings = ini_read(profile / "settings.ini").value();
  EXPECT_EQ(ini_get(settings, "General", "LocalSettings"), "true");
  EXPECT_EQ(ini_get(settings, "General", "LocalSaves"), "false");
  const std::string log = read_file(t.app().log().file());
  EXPECT_THAT(log, ::testing::HasSubstr("[defaults] forced borderless window mode into SkyrimPrefs.ini"));
  EXPECT_THAT(log, ::testing::HasSubstr("[defaults] wrote controlmap override to "));

  // The second time the player's own window choice and control map stay.
  write_file(profile / "skyrimprefs.ini", "[Display]\nbFull Screen=1\n");
  write_file(copy / "Data" / "Interface" / "Controls" / "PC" / "controlmap.txt", "mine");
  apply_game_defaults(t.app(), copy);
  EXPECT_EQ(read_file(profile / "skyrimprefs.ini"), "[Display]\nbFull Screen=1\n");
  EXPECT_EQ(read_file(copy / "Data" / "Interface" / "Controls" / "PC" / "controlmap.txt"), "mine");
}

TEST_F(GameFolders, ResourceFolderPrefersTheInstalledOne) {
  EXPECT_EQ(resource_folder(t.app()), t.dir() / "resources");
  const auto installed = t.dir() / "installed";
  t.folders().installed_resources = installed;
  EXPECT_EQ(resource_folder(t.app()), t.dir() / "resources") << "an installed folder without controlmap.txt is skipped";
  write_file(installed / "controlmap.txt", "x");
  EXPECT_EQ(resource_folder(t.app()), installed);
}

TEST(LauncherControlMap, FirstBlockHoldsTheGameplayEvents) {
  std::istringstream text(read_file(std::filesystem::path(MORVIK_SOURCE_RESOURCE_DIR) / "controlmap.txt"));
  std::set<std::string> events;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("//")) continue;
    if (line.empty() || line.front() == ' ' || line.front() == '\t') break;
    const auto columns = line.find('\t');
    ASSERT_NE(columns, std::string::npos) << line;
    events.insert(line.substr(0, columns));
  }
  for (const char* event : {"Forward", "Back", "Strafe Left", "Strafe Right", "Left Attack/Block", "Right Attack/Block",
                            "Activate", "Ready Weapon", "Tween Menu", "Toggle POV", "Jump", "Sprint", "Shout", "Sneak",
                            "Run", "Toggle Always Run", "Auto-Move", "Favorites", "Journal", "Pause", "Quick Inventory",
                            "Quick Magic", "Quick Stats", "Quick Map"}) {
    EXPECT_TRUE(events.contains(event)) << event;
  }
}

}  // namespace
}  // namespace morvik
