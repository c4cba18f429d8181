#include "common/safe_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/path_text.hpp"

namespace morvik {
namespace {

using ::testing::HasSubstr;

// A path as UTF-8 with "/" between its parts, whichever separator the system writes.
std::string slashed(const std::filesystem::path& path) {
  std::string text = path_to_utf8(path);
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

TEST(SafeJoin, JoinsPlainRelativePathsSegmentBySegment) {
  const std::filesystem::path base = "/base";
  for (const auto& [relative, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Data/Skyrim.esm", "/base/Data/Skyrim.esm"},
           {"a", "/base/a"},
           {"..a/b..c/.hidden", "/base/..a/b..c/.hidden"},
           {"mods/Zażółć gęślą/x.esp", "/base/mods/Zażółć gęślą/x.esp"},
           {"a b/c d", "/base/a b/c d"},
           {"CONSOLE.esp/com10.txt/nul_x/lpt", "/base/CONSOLE.esp/com10.txt/nul_x/lpt"},
       }) {
    const auto joined = safe_join(base, relative);
    ASSERT_TRUE(joined.has_value()) << relative << ": " << joined.error();
    EXPECT_EQ(slashed(*joined), expected);
  }
}

TEST(SafeJoin, RefusesEveryWayOutOfTheBase) {
  const std::vector<std::string> refused = {
      "",          "/etc/passwd", "//server/share", "C:/Windows", "C:", "c:x",      "../x",
      "a/../../x", "a/..",        "./a",            "a/./b",      ".",  "a//b",     "a/",
      "...",       "a/. /b",      "a\\..\\x",       "a\\b",       "a:stream", std::string("a\0b", 3),
      "a\rb",      "a\nb",        "a\tb",           "\x7f",       "\xff\xfe",
      // Windows devices, whatever follows the name
      "NUL",       "Data/nul.esp", "con",          "aux .ini",   "PRN.txt", "COM1.txt", "lpt9",
      "Data/COM\xc2\xb9.esp",
  };
  for (const auto& relative : refused) {
    const auto joined = safe_join("/base", relative);
    EXPECT_FALSE(joined.has_value()) << "accepted: " << relative;
  }
}

TEST(SafeJoin, TheRefusalTextCannotForgeALogLine) {
  const auto joined = safe_join("/base", "x\n[install] done\r");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().find_first_of("\r\n"), std::string::npos);
  EXPECT_THAT(joined.error(), HasSubstr("control character"));
}

}  // namespace
}  // namespace morvik
