#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/log.hpp"
#include "mo2/creation_club.hpp"
#include "mo2/extraction_cache.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/environment.hpp"
#include "platform/process_runner.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using ::testing::HasSubstr;

TEST(ModFolders, NamesMetaFilesAndTheirValues) {
  struct Case {
    std::string name;
    std::string folder;  // empty: refused
  };
  const std::vector<Case> cases = {
      {R"(Armor: "Steel"/Iron\Gold? <v2>|*x)", "Armor SteelIronGold v2x"},
      {"Żółw — Łódź", "Żółw — Łódź"},
      {"Morvik Kveld Client Files", "Morvik Kveld Client Files"},
      {"COM0", "COM0"},
      {"", ""},
      {"..", ""},
      {"/..", ""},
      {"???", ""},
      {"mod.", ""},
      {"mod ", ""},
      {"a\nb", ""},
      {"CON", ""},
      {"nul.txt", ""},
      {"Lpt9", ""},
  };
  for (const auto& c : cases) {
    const auto folder = mod_folder_name(c.name);
    if (c.folder.empty()) {
      ASSERT_FALSE(folder.has_value()) << c.name;
      EXPECT_THAT(folder.error(), HasSubstr("Niedozwolona nazwa folderu moda: „"));
    } else {
      EXPECT_EQ(folder.value_or("<refused>"), c.folder) << c.name;
    }
  }
  EXPECT_FALSE(mod_folder_name("Armor *").has_value()) << "what the removal leaves must still be a folder name";

  EXPECT_EQ(managed_mod_meta("Demo Armors", 1001, "abc"),
            "[General]\r\ngameName=SkyrimSE\r\nmodid=1001\r\nname=Demo Armors\r\nrepository=Nexus\r\n"
            "morvikKveldManaged=true\r\nmorvikKveldHash=abc\r\n");
  EXPECT_EQ(separator_meta("Lights_separator"),
            "[General]\r\ngameName=SkyrimSE\r\nmodid=0\r\nname=Lights_separator\r\nmorvikKveldManaged=true\r\n");

  test::TempDir mods;
  test::write_file(mods / "Demo Armors" / "meta.ini",
                   "[General]\r\n morvikKveldManaged=false\r\nMORVIKKVELDHASH =  abc  \r\nmorvikKveldHash=later\r\n");
  EXPECT_EQ(read_mod_meta(mods.path(), "Demo Armors", "morvikKveldHash"), "abc");
  EXPECT_EQ(read_mod_meta(mods.path(), "Demo Armors", "morvikKveldManaged"), "") << "the key must start the line";
  EXPECT_EQ(read_mod_meta(mods.path(), "Demo: Armors", "morvikKveldHash"), "abc") << "found through the folder rule";
  EXPECT_EQ(read_mod_meta(mods.path(), "Other", "morvikKveldHash"), "");
}

TEST(ExtractionCache, UnpacksOnceAndThrowsAwayWhatAnInterruptedRunLeft) {
  test::TempDir dir;
  test::write_file(dir / "src" / "Data" / "a.esp", "plugin");
  const auto seven_zip = test::seven_zip_program();
  ProcessRequest pack{.program = seven_zip, .args = {"a", (dir / "a.7z").string(), "."}, .working_dir = dir / "src"};
  ASSERT_TRUE(run_process(pack).value().succeeded());

  Log log(dir / "install.log", Log::Console::none);
  const auto base = dir / "base";
  test::write_file(base / ".x" / "a" / "stale.txt", "left by an interrupted run");
  const ExtractionCache cache{.base = base, .seven_zip = SevenZip{.program = seven_zip}, .log = log};
  const std::map<std::string, std::filesystem::path> downloaded = {{"a", dir / "a.7z"}};
  const auto folders = extract_archives(cache, {"a", "a"}, downloaded, {});
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(folders->at("a"), base / ".x" / "a");
  EXPECT_EQ(test::read_file(base / ".x" / "a" / "Data" / "a.esp"), "plugin");
  EXPECT_FALSE(std::filesystem::exists(base / ".x" / "a" / "stale.txt"));
  EXPECT_TRUE(std::filesystem::exists(base / ".x" / "a.complete"));
  EXPECT_THAT(test::read_file(dir / "install.log"), HasSubstr("[mo2] discarding incomplete extraction of a"));

  // Complete: 7-Zip is not started again (this one could not even start).
  const ExtractionCache no_7zip{.base = base, .seven_zip = SevenZip{.program = dir / "missing-7zz"}, .log = log};
  EXPECT_TRUE(extract_archives(no_7zip, {"a"}, downloaded, {}).has_value());

  EXPECT_EQ(extract_archives(cache, {"b"}, downloaded, {}).error(), "archive b was never downloaded");
  const std::map<std::string, std::filesystem::path> hostile = {{"..", dir / "a.7z"}, {"x/../..", dir / "a.7z"}};
  for (const auto& [id, file] : hostile) {
    EXPECT_THAT(extract_archives(cache, {id}, hostile, {}).error(), HasSubstr("Niedozwolony identyfikator archiwum")) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(base / ".x" / "a" / "Data" / "a.esp")) << "no clean-up reached another folder";
}

TEST(CreationClub, OnlyFilesTheServerDoesNotKeepAreParkedAndNothingIsReplaced) {
  for (const auto* name : {"ccBGSSSE001-Fish.esm", "CCQDRSSE001-SurvivalMode.ESL", "ccbgssse025-advdsgs.bsa",
                           "_ResourcePack.esl", "marketplacetextures.bsa"}) {
    EXPECT_TRUE(is_creation_club_file(name)) << name;
  }
  for (const auto* name : {"ccBGSSSE01-Fish.esm", "ccBGS1SE001-x.esm", "ccBGSSSE001.esm", "ccBGSSSE001-x.txt", "Skyrim.esm"}) {
    EXPECT_FALSE(is_creation_club_file(name)) << name;
  }
  test::TempDir game;
  for (const auto* name : {"ccBGSSSE001-Fish.esm", "ccBGSSSE001-Fish.bsa", "ccBGSSSE001-Fish - Textures.bsa",
                           "ccQDRSSE001-SurvivalMode.esl", "ccQDRSSE001-SurvivalMode.bsa", "ccXYZSSE002-Old.esp", "Skyrim.esm"}) {
    test::write_file(game / "Data" / name, name);
  }
  test::write_file(game / "disabled CC mods" / "ccXYZSSE002-Old.esp", "parked earlier");
  Log log(game / "install.log", Log::Console::none);
  quarantine_creation_club(game.path(), {"ccbgssse001-fish.ESM"}, {}, log);
  for (const auto* kept : {"ccBGSSSE001-Fish.esm", "ccBGSSSE001-Fish.bsa", "ccBGSSSE001-Fish - Textures.bsa", "Skyrim.esm"}) {
    EXPECT_TRUE(std::filesystem::exists(game / "Data" / kept)) << kept;
  }
  EXPECT_TRUE(std::filesystem::exists(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl"));
  EXPECT_TRUE(std::filesystem::exists(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.bsa"));
  EXPECT_EQ(test::read_file(game / "disabled CC mods" / "ccXYZSSE002-Old.esp"), "parked earlier") << "never replaced";
  EXPECT_TRUE(std::filesystem::exists(game / "Data" / "ccXYZSSE002-Old.esp")) << "it stays where it was";
  const std::string text = test::read_file(game / "install.log");
  EXPECT_THAT(text, HasSubstr("[mo2] could not move ccXYZSSE002-Old.esp to disabled CC mods: "));
  EXPECT_THAT(text, HasSubstr("[mo2] moved 2 Creation Club file(s) to "));
}

}  // namespace
}  // namespace morvik
