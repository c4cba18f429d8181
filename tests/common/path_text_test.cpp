#include "common/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace morvik {
namespace {

struct Name {
  std::string utf8;
  std::wstring wide;  // what Windows keeps in the path
};

// Polish letters, a dash that is not ASCII, CJK, a character outside the BMP (a surrogate pair in
// UTF-16) and plain ASCII.
const std::vector<Name>& names() {
  static const std::vector<Name> table = {
      {"Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84",
       L"Za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105 ja\u017A\u0144"},
      {"Skyrim \xE2\x80\x93 \xC5\x81ucznik", L"Skyrim \u2013 \u0141ucznik"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
      {"\xF0\x9F\x8F\xB9 Smocze dziecie", L"\U0001F3F9 Smocze dziecie"},
      {"SkyrimSE.exe", L"SkyrimSE.exe"},
  };
  return table;
}

std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(path_to_utf8(entry.path().filename()));
  return found;
}

TEST(PathText, NamesRoundTripThroughAPath) {
  for (const auto& name : names()) {
    const std::filesystem::path path = path_from_utf8(name.utf8);
    EXPECT_EQ(path_to_utf8(path), name.utf8);
    EXPECT_EQ(path_to_utf8(path.filename()), name.utf8);
#ifdef _WIN32
    EXPECT_EQ(path.native(), name.wide) << name.utf8;
#else
    EXPECT_EQ(path.native(), name.utf8);
#endif
  }
}

TEST(PathText, JoinedPartsKeepTheirLetters) {
  const std::string polish = names()[0].utf8;
  const std::filesystem::path joined = path_from_utf8("Gry") / path_from_utf8(polish) / path_from_utf8("Data");
  EXPECT_EQ(path_to_generic_utf8(joined), "Gry/" + polish + "/Data");
  EXPECT_EQ(path_to_utf8(joined.parent_path().filename()), polish);
  const std::filesystem::path with_slashes = path_from_utf8("mods/" + polish + "/meta.ini");
  EXPECT_EQ(path_to_generic_utf8(with_slashes), "mods/" + polish + "/meta.ini");
  EXPECT_EQ(path_to_utf8(with_slashes.filename()), "meta.ini");
#ifdef _WIN32
  EXPECT_EQ(path_to_generic_utf8(path_from_utf8("a\\" + polish + "\\b")), "a/" + polish + "/b");
#endif
}

TEST(PathText, AFileMadeFromItsTextIsListedUnderTheSameName) {
  const test::TempDir dir;
  const std::string dir_text = path_to_utf8(dir.path());
  for (const auto& name : names()) {
    const std::filesystem::path file = path_from_utf8(dir_text + "/" + name.utf8);
    std::ofstream(file, std::ios::binary) << name.utf8;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_regular_file(file, ec)) << name.utf8;
  }
  std::vector<std::string> found = entry_names(dir.path());
  ASSERT_EQ(found.size(), names().size());
  for (const auto& name : names()) {
    EXPECT_EQ(std::count(found.begin(), found.end(), name.utf8), 1) << name.utf8;
    EXPECT_EQ(test::read_file(dir.path() / path_from_utf8(name.utf8)), name.utf8);
  }
}

TEST(PathText, AFolderNamedInUtf8HoldsFilesToo) {
  const test::TempDir dir;
  const std::string folder_text = path_to_utf8(dir.path()) + "/" + names()[1].utf8;
  std::filesystem::create_directories(path_from_utf8(folder_text + "/Data"));
  std::ofstream(path_from_utf8(folder_text + "/Data/" + names()[0].utf8 + ".esp"), std::ios::binary) << "TES4";
  EXPECT_TRUE(std::filesystem::is_regular_file(path_from_utf8(folder_text) / "Data" / path_from_utf8(names()[0].utf8 + ".esp")));
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{names()[1].utf8});
  EXPECT_EQ(entry_names(path_from_utf8(folder_text + "/Data")), std::vector<std::string>{names()[0].utf8 + ".esp"});
}

TEST(PathText, OpenCFileWritesAndReadsTheNamedFile) {
  const test::TempDir dir;
  const std::string dir_text = path_to_utf8(dir.path());
  for (const auto& name : names()) {
    const std::filesystem::path file = path_from_utf8(dir_text + "/" + name.utf8);
    std::FILE* out = open_c_file(file, "wb");
    ASSERT_NE(out, nullptr) << name.utf8;
    EXPECT_GE(std::fputs(name.utf8.c_str(), out), 0);
    EXPECT_EQ(std::fclose(out), 0);

    std::FILE* in = open_c_file(file, "rb");
    ASSERT_NE(in, nullptr) << name.utf8;
    std::string read(name.utf8.size() + 8, '\0');
    read.resize(std::fread(read.data(), 1, read.size(), in));
    EXPECT_EQ(std::fclose(in), 0);
    EXPECT_EQ(read, name.utf8);
  }
  std::vector<std::string> found = entry_names(dir.path());
  ASSERT_EQ(found.size(), names().size());
  for (const auto& name : names()) EXPECT_EQ(std::count(found.begin(), found.end(), name.utf8), 1) << name.utf8;
}

TEST(PathText, OpenCFileOnAMissingFileGivesNothing) {
  const test::TempDir dir;
  EXPECT_EQ(open_c_file(dir.path() / path_from_utf8(names()[0].utf8), "rb"), nullptr);
}

}  // namespace
}  // namespace morvik
