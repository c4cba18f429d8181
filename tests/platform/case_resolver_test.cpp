#include "platform/case_resolver.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace morvik {
namespace {

class CaseResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "Data" / "Skyrim.esm", "m");
    test::write_file(dir / "Data" / "Strings" / "Skyrim_Polish.STRINGS", "s");
    test::write_file(dir / "Mods" / "Źródło" / "Łódź.esp", "p");
    test::write_file(dir / "Twice" / "readme.txt", "lower");
    test::write_file(dir / "Twice" / "README.txt", "upper");
  }
  test::TempDir dir;
};

TEST_F(CaseResolverTest, FindsExistingFilesWhateverTheirCase) {
  struct Case {
    std::string relative;
    std::optional<std::string> found;  // relative to the folder, as spelled on disk
  };
  const std::vector<Case> cases = {
      {"data\\skyrim.esm", "Data/Skyrim.esm"},
      {"DATA/SKYRIM.ESM", "Data/Skyrim.esm"},
      {"Data/Skyrim.esm", "Data/Skyrim.esm"},
      {"data/strings/skyrim_polish.strings", "Data/Strings/Skyrim_Polish.STRINGS"},
      {"mods/źródło/łódź.ESP", "Mods/Źródło/Łódź.esp"},
      {"data\\\\.\\skyrim.esm", "Data/Skyrim.esm"},   // empty and "." segments are skipped
      {"twice/readme.txt", "Twice/readme.txt"},        // the exact spelling wins
      {"twice/Readme.txt", "Twice/README.txt"},        // else the first in byte order
      {"data/missing.esm", std::nullopt},
      {"data/../data/skyrim.esm", std::nullopt},       // never leaves the folder
      {"data/skyrim.esm/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = resolve_existing(dir.path(), c.relative);
    if (!c.found) {
      EXPECT_FALSE(found.has_value()) << c.relative;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.relative;
    EXPECT_EQ(*found, dir / *c.found) << c.relative;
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
