#include "game/isolated_copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A source game with the vanilla files, Creation Club content, mods and odd letter case.
fs::path source_game(const fs::path& dir) {
  const fs::path game = dir / "Skyrim Special Edition";
  for (const char* file : {"SkyrimSE.exe", "steam_api64.dll", "skse64_loader.exe", "Skyrim/SkyrimPrefs.ini", "enblocal.ini",
                           "data/Skyrim.esm", "data/Dawnguard.esm", "data/Dawnguard.bsa", "data/Skyrim - Textures0.bsa",
                           "data/ccQDRSSE001-SurvivalMode.esl", "data/ccQDRSSE001-SurvivalMode.bsa", "data/SomeMod.esp",
                           "data/SomeMod.bsa", "data/Skyrim.ini", "data/Video/BGS_Logo.bik", "data/Strings/skyrim_english.STRINGS",
                           "data/Strings/ccqdrsse001-survivalmode_english.strings", "data/Strings/somemod_english.strings"}) {
    test::write_file(game / file, std::string("vanilla ") + file);
  }
  return game;
}

TEST(VanillaFiles, OnlyTheVanillaGameAsItIsSpelledOnDisk) {
  MORVIK_SKIP_ON_WINDOWS("makes symbolic links, which std::filesystem cannot make on Windows");
  test::TempDir dir;
  const fs::path game = source_game(dir.path());
  fs::create_symlink(dir / "elsewhere.bsa", game / "data" / "Skyrim - Linked.bsa");
  auto files = vanilla_files(game);
  std::ranges::sort(files);
  EXPECT_THAT(files, ElementsAre("Skyrim/SkyrimPrefs.ini", "SkyrimSE.exe", "data/Dawnguard.bsa", "data/Dawnguard.esm",
                                 "data/Skyrim - Textures0.bsa", "data/Skyrim.esm", "data/Strings/skyrim_english.STRINGS",
                                 "data/Video/BGS_Logo.bik", "steam_api64.dll"));
  EXPECT_TRUE(vanilla_files(dir / "missing").empty());

  // Folders that are links lead out of the game: nothing is taken through them.
  const fs::path linked = dir / "Linked Game";
  test::write_file(linked / "SkyrimSE.exe", "exe");
  test::write_file(linked / "Data" / "Skyrim.esm", "esm");
  test::write_file(dir / "outside" / "SkyrimPrefs.ini", "prefs");
  test::write_file(dir / "outside" / "BGS_Logo.bik", "video");
  fs::create_directory_symlink(dir / "outside", linked / "Skyrim");
  fs::create_directory_symlink(dir / "outside", linked / "Data" / "Video");
  EXPECT_THAT(vanilla_files(linked), ElementsAre("SkyrimSE.exe", "Data/Skyrim.esm"));
}

TEST(VanillaCopy, CopiesWithProgressAndRefusesWhatDoesNotFit) {
  test::TempDir dir;
  const fs::path game = source_game(dir.path());
  const fs::path copy = dir / "MorvikRP" / "skyrim";
  std::vector<std::string> lines;
  VanillaCopy job{.source = game, .copy = copy, .files = {"SkyrimSE.exe", "data/Skyrim.esm"},
                  .progress = [&](const std::string& line) { lines.push_back(line); }};

  job.free_space = [](const fs::path&) { return std::uint64_t{10}; };
  const auto refused = copy_vanilla_files(job);
  ASSERT_FALSE(refused.has_value());
  // Small sizes in MB, not "0.0 GB".
  EXPECT_THAT(refused.error(), HasSubstr("Za mało miejsca na dysku na kopię gry w folderze " + dir.path().string() +
                                         ": potrzeba "));
  EXPECT_THAT(refused.error(), HasSubstr(" B, a wolne jest 10 B."));
  EXPECT_FALSE(fs::exists(copy)) << "nothing is written before the space is known to suffice";

  job.free_space = {};
  ASSERT_TRUE(copy_vanilla_files(job).has_value());
  EXPECT_EQ(test::read_file(copy / "data" / "Skyrim.esm"), "vanilla data/Skyrim.esm");
  EXPECT_EQ(lines.back(), "Copying vanilla game files… 100% (2/2 files, data/Skyrim.esm)");

  job.files.push_back("data/Missing.esm");
  EXPECT_THAT(copy_vanilla_files(job).error(), HasSubstr("Failed copying data/Missing.esm: "));
}

}  // namespace
}  // namespace morvik

#include "app/settings_keys.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

TEST(StrayFiles, OnlyWhatNothingClaimsGoesAndTheCopysOwnFilesStay) {
  test::TestApp t;
  const fs::path base = t.dir() / "MorvikRP";
  const fs::path copy = base / "skyrim";
  test::write_file(base / "morvik-instance.txt", "");
  source_game(copy.parent_path());
  fs::rename(base / "Skyrim Special Edition", copy);
  // skyrimPath now points at another store's game that has no Dawnguard archive.
  const fs::path other = t.dir() / "GOG Skyrim";
  test::write_file(other / "Data" / "Skyrim.esm", "gog");
  t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), base.string()},
                               {std::string(settings_keys::kSkyrimPath), other.string()},
                               {std::string(settings_keys::kIsolatedGame), true},
                               {std::string(settings_keys::kMo2Enabled), true}});
  for (const char* kept : {"data/SKSE/Plugins/skse64_steam_loader.dll", "data/Platform/Logs/client.txt", "data/ccDEMSSE001-Lantern.esl",
                           "d3dx9_42.dll"}) {
    test::write_file(copy / kept, "kept");
  }
  test::write_file(copy / "data" / "SKSE" / "Plugins" / "other.dll", "stray");
  test::write_file(copy / "data" / "meshes" / "mod" / "deep" / "thing.nif", "stray");
  const nlohmann::json plan{{"creations", {{"files", {{{"to", "Data/ccDEMSSE001-Lantern.esl"}}}}}}, {"root", nlohmann::json::array()}};

  // The plan's Creation and SKSE's own files stay. What the source game carried beyond the vanilla
  // game (8 files: a mod, Survival Mode, INIs, their strings) goes, with a plugin the server does not
  // name and a mod's mesh, and so do emptied folders. The copy's own vanilla files stay whatever
  // skyrimPath says: Dawnguard.bsa is not in the other game.
  EXPECT_EQ(remove_stray_files(t.app(), copy, plan), 10u);
  for (const char* kept : {"data/SKSE/Plugins/skse64_steam_loader.dll", "data/Platform/Logs/client.txt",
                           "data/ccDEMSSE001-Lantern.esl", "d3dx9_42.dll", "data/Dawnguard.bsa", "skse64_loader.exe"}) {
    EXPECT_TRUE(fs::exists(copy / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(copy / "data" / "SKSE" / "Plugins" / "other.dll"));
  EXPECT_FALSE(fs::exists(copy / "data" / "meshes"));
  EXPECT_TRUE(fs::is_directory(copy / "data" / "Platform" / "PluginsDev"));

  // Outside an isolated launcher install nothing is removed.
  t.app().settings().set_many({{std::string(settings_keys::kIsolatedGame), false}});
  test::write_file(copy / "data" / "SomeOther.esp", "stray");
  EXPECT_EQ(remove_stray_files(t.app(), copy, plan), 0u);
  EXPECT_TRUE(fs::exists(copy / "data" / "SomeOther.esp"));
}

}  // namespace
}  // namespace morvik
