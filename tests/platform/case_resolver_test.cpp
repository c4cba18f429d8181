#include "platform/case_resolver.hpp"

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

class CaseResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "Data" / "Skyrim.esm", "m");
    test::write_file(dir / "Data" / "Strings" / "Skyrim_Polish.STRINGS", "s");
    test::write_file(dir.path() / path_from_utf8("Mods/Źródło/Łódź.esp"), "p");
#ifndef _WIN32
    // Two names that differ only in case: a Windows folder cannot hold both.
    test::write_file(dir / "Twice" / "readme.txt", "lower");
    test::write_file(dir / "Twice" / "README.txt", "upper");
#endif
  }
  test::TempDir dir;
};

TEST_F(CaseResolverTest, FindsExistingFilesWhateverTheirCase) {
  struct Case {
    std::string relative;
    std::optional<std::string> found;  // relative to the folder, as spelled on disk
  };
  std::vector<Case> cases = {
      {"data\\skyrim.esm", "Data/Skyrim.esm"},
      {"DATA/SKYRIM.ESM", "Data/Skyrim.esm"},
      {"Data/Skyrim.esm", "Data/Skyrim.esm"},
      {"data/strings/skyrim_polish.strings", "Data/Strings/Skyrim_Polish.STRINGS"},
      {"mods/źródło/łódź.ESP", "Mods/Źródło/Łódź.esp"},
      {"data\\\\.\\skyrim.esm", "Data/Skyrim.esm"},   // empty and "." segments are skipped
      {"data/missing.esm", std::nullopt},
      {"data/../data/skyrim.esm", std::nullopt},       // never leaves the folder
      {"data/skyrim.esm/x", std::nullopt},
  };
#ifndef _WIN32
  cases.push_back({"twice/readme.txt", "Twice/readme.txt"});  // the exact spelling wins
  cases.push_back({"twice/Readme.txt", "Twice/README.txt"});  // else the first in byte order
#endif
  for (const auto& c : cases) {
    const auto found = resolve_existing(dir.path(), c.relative);
    if (!c.found) {
      EXPECT_FALSE(found.has_value()) << c.relative;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.relative;
    EXPECT_EQ(*found, dir.path() / path_from_utf8(*c.found)) << c.relative;
  }
}

TEST_F(CaseResolverTest, ForWritingKeepsTheExistingPrefixAsSpelledOnDisk) {
  EXPECT_EQ(resolve_for_write(dir.path(), "data/SKSE/Plugins/new.dll"), dir / "Data/SKSE/Plugins/new.dll");
  EXPECT_EQ(resolve_for_write(dir.path(), "DATA\\skyrim.esm"), dir / "Data/Skyrim.esm");
  EXPECT_EQ(resolve_for_write(dir.path(), "new/file"), dir / "new/file");
  EXPECT_FALSE(resolve_for_write(dir.path(), "../outside").has_value());
}

}  // namespace
}  // namespace morvik
