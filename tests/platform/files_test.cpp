#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/files.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WholeWrite, ReplacesTheTargetThroughOneTemporaryNameBesideIt) {
  struct Case {
    const char* name;
    std::optional<std::string> before;    // the target's content, when there is one
    std::optional<std::string> leftover;  // what an interrupted write left at the temporary name
  };
  const std::vector<Case> cases = {
      {"a new file", std::nullopt, std::nullopt},
      {"over an old file", "old content", std::nullopt},
      {"over the leftover of a write cut short", "old content", "half a"},
      {"a new file beside a leftover", std::nullopt, "half a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir / "record.json";
    EXPECT_EQ(whole_write_temp_path(target), dir / "record.json.morvik-kveld-tmp");
    if (c.before) test::write_file(target, *c.before);
    if (c.leftover) test::write_file(whole_write_temp_path(target), *c.leftover);
    const auto written = write_file_whole(target, "{\"new\": true}", FileAccess::standard);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file(target), "{\"new\": true}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"}) << "nothing but the target is left";
  }

  test::TempDir dir;
  const auto missing = write_file_whole(dir / "no" / "x.json", "{}", FileAccess::standard);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("x.json.morvik-kveld-tmp"), std::string::npos) << missing.error();
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WholeWrite, GivesTheFileThePermissionsItsCallerAsks) {
  MORVIK_SKIP_ON_WINDOWS("reads POSIX mode bits; the Windows DACLs are checked in win32_files_test.cpp");
#ifndef _WIN32
  struct Case {
    FileAccess access;
    std::optional<mode_t> before;  // the existing target's mode
    mode_t expected;
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::vector<Case> cases = {
      {FileAccess::owner_only, std::nullopt, 0600},
      {FileAccess::owner_only, 0644, 0600},
      {FileAccess::keep_existing, 0640, 0640},
      {FileAccess::keep_existing, 0604, 0604},  // kept even where the umask would take a bit away
      {FileAccess::keep_existing, std::nullopt, static_cast<mode_t>(0666 & ~mask)},
      {FileAccess::standard, 0600, static_cast<mode_t>(0666 & ~mask)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.access)) + " " + std::to_string(c.before.value_or(0)));
    test::TempDir dir;
    const fs::path target = dir / "SkyrimPrefs.ini";
    if (c.before) {
      test::write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(write_file_whole(target, "new", c.access));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected);
  }
#endif
}

TEST(QuietFileQueries, AnswerForEveryKindOfName) {
  test::TempDir dir;
  test::write_file(dir / "five", "12345");
  test::write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    bool exists_no_follow;
    bool exists;
    bool directory_no_follow;
    std::optional<std::uint64_t> size;
  };
  std::vector<Case> cases = {
      {"missing", false, false, false, std::nullopt},
      {"five", true, true, false, 5},
      {"empty", true, true, false, 0},
      {"folder", true, true, true, std::nullopt},
      {"missing/below", false, false, false, std::nullopt},
      {"five/below", false, false, false, std::nullopt},  // a file where a folder should be
  };
#ifndef _WIN32
  // Links on Windows need a privilege that neither a player nor Wine's tests have.
  fs::create_symlink(dir / "five", dir / "link to file");
  fs::create_directory_symlink(dir / "folder", dir / "link to folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling link");
  cases.push_back({"link to file", true, true, false, 5});
  cases.push_back({"link to folder", true, true, false, std::nullopt});
  cases.push_back({"dangling link", true, false, false, std::nullopt});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    EXPECT_EQ(path_exists_no_follow(path), c.exists_no_follow);
    EXPECT_EQ(path_exists(path), c.exists);
    EXPECT_EQ(is_directory_no_follow(path), c.directory_no_follow);
    EXPECT_EQ(file_size_or_none(path), c.size);
  }
}

}  // namespace
}  // namespace morvik
