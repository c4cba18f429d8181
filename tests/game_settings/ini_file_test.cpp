#include "game_settings/ini_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/text.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

using Sections = std::map<std::string, std::map<std::string, std::string>>;

struct ParseCase {
  const char* name;
  std::string_view text;
  Sections expected;
};

TEST(IniParse, ReadsSectionsKeysAndValues) {
  const ParseCase cases[] = {
      {"comments and blank lines are skipped",
       "# hash\n; semicolon\n\n   \n[Display]\n  ; indented comment\n  iSize W = 1920  \n",
       {{"display", {{"isize w", "1920"}}}}},
      {"CR LF line ends leave no CR in values",
       "[Audio]\r\nfVolume=0.8\r\nsName=a b\r\n",
       {{"audio", {{"fvolume", "0.8"}, {"sname", "a b"}}}}},
      {"a key before any header is in section \"\"",
       "top=1\n[Main]\ntop=2",
       {{"", {{"top", "1"}}}, {"main", {{"top", "2"}}}}},
      {"a later duplicate wins, also across a repeated section",
       "[A]\nk=1\nK=2\n[B]\n[a]\nk = 3\n",
       {{"a", {{"k", "3"}}}, {"b", {}}}},
      {"'=' needs a key before it; the value keeps later '='",
       "=lonely\nno equals\nk==v\nempty=\nurl=a=b=c\n",
       {{"", {{"k", "=v"}, {"empty", ""}, {"url", "a=b=c"}}}}},
      {"names are lower-cased, values keep their case",
       "[DiSpLaY]\nbFULL Screen=True\n",
       {{"display", {{"bfull screen", "True"}}}}},
      {"header names are trimmed; an unclosed bracket is no header",
       "[ General ]\n[Broken\nk=v\n",
       {{"general", {{"k", "v"}}}}},
      {"a byte order mark does not hide the first header",
       "\xEF\xBB\xBF[General]\nsLanguage=ENGLISH\n",
       {{"general", {{"slanguage", "ENGLISH"}}}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini_parse(c.text).sections, c.expected) << c.name;
  }
}

TEST(IniGet, LooksUpWithoutLetterCase) {
  const IniModel model = ini_parse("top=0\n[Display]\niSize W=1920\nsEmpty=\n");
  const struct {
    std::string_view section, key;
    std::optional<std::string> expected;
  } cases[] = {
      {"DISPLAY", "ISIZE w", "1920"},   {"display", "sEmpty", ""},          {"", "TOP", "0"},
      {"Display", "top", std::nullopt}, {"Other", "iSize W", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini_get(model, c.section, c.key), c.expected) << c.section << "/" << c.key;
  }
}

TEST(IniRead, ReadsFilesAndGivesNothingForUnreadableOnes) {
  TempDir dir;
  write_file(dir / "Skyrim.ini", "[General]\r\nsLanguage=ENGLISH\r\n");
  const auto model = ini_read(dir / "Skyrim.ini");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(ini_get(*model, "general", "slanguage"), "ENGLISH");

  EXPECT_FALSE(ini_read(dir / "missing.ini").has_value());
  EXPECT_FALSE(ini_read(dir.path()).has_value()) << "a folder is not an empty file";
}

struct ApplyCase {
  const char* name;
  std::string_view text;
  IniChanges changes;
  std::string_view expected;
};

const ApplyCase kApplyCases[] = {
    {"LF kept; comments and unknown keys survive",
     "; top\n[Controls]\nfMouse=1.5\n# note\nfUnknown=2.5\n",
     {{"Controls", {{"fMouse", "3"}}}},
     "; top\n[Controls]\nfMouse=3\n# note\nfUnknown=2.5\n"},
    {"CR LF kept, also for added lines", "[A]\r\nx=1\r\n", {{"A", {{"x", "2"}, {"y", "3"}}}}, "[A]\r\nx=2\r\ny=3\r\n"},
    {"the file's spelling is kept and the key not duplicated",
     "[Controls]\nbInverty=0\n",
     {{"controls", {{"bInvertY", "1"}}}},
     "[Controls]\nbInverty=1\n"},
    {"a replaced line is key=value with the key trimmed",
     "[Display]\n  iSize W = 1920  \n",
     {{"Display", {{"iSize W", "1280"}}}},
     "[Display]\niSize W=1280\n"},
    {"a missing key goes before the blank lines that precede the next header",
     "[A]\nx=1\n; last words\n\n\n[B]\nz=3\n",
     {{"a", {{"y", "2"}, {"w", "4"}}}},
     "[A]\nx=1\n; last words\ny=2\nw=4\n\n\n[B]\nz=3\n"},
    {"a missing key of the last section goes at the end",
     "[A]\nx=1\n[B]\nz=3\n\n",
     {{"B", {{"w", "4"}}}},
     "[A]\nx=1\n[B]\nz=3\nw=4\n\n"},
    {"a section with only its header gets the key after it",
     "[A]\n\n[B]\n",
     {{"A", {{"k", "v"}}}},
     "[A]\nk=v\n\n[B]\n"},
    {"a new section comes after one blank line",
     "[A]\nx=1\n",
     {{"New", {{"k", "v"}, {"j", "w"}}}},
     "[A]\nx=1\n\n[New]\nk=v\nj=w\n"},
    {"no second blank line when the text already ends in one",
     "[A]\nx=1\n\n",
     {{"New", {{"k", "v"}}}},
     "[A]\nx=1\n\n[New]\nk=v\n"},
    {"empty text: CR LF and a final line end",
     "",
     {{"A", {{"k", "v"}}}, {"B", {{"j", "w"}}}},
     "[A]\r\nk=v\r\n\r\n[B]\r\nj=w\r\n"},
    {"one line without a line end: CR LF between, none at the end", "[A]", {{"A", {{"k", "v"}}}}, "[A]\r\nk=v"},
    {"a missing final line end stays missing",
     "[A]\nx=1",
     {{"A", {{"y", "2"}}}, {"B", {{"z", "3"}}}},
     "[A]\nx=1\ny=2\n\n[B]\nz=3"},
    {"mixed line ends: CR LF for new lines, each old line keeps its own",
     "[A]\r\nx=1\ny=2\r\n",
     {{"A", {{"z", "3"}}}},
     "[A]\r\nx=1\ny=2\r\nz=3\r\n"},
    {"a key before any header is edited in section \"\"", "k=1\n[S]\nk=2\n", {{"", {{"K", "9"}}}}, "k=9\n[S]\nk=2\n"},
    {"a key missing from section \"\" goes after its last line, before the blank ones",
     "; comment\n\n[S]\nk=2\n",
     {{"", {{"top", "1"}}}},
     "; comment\ntop=1\n\n[S]\nk=2\n"},
    {"section \"\" without lines gets its key at the top, not a \"[]\" header",
     "[S]\nk=2\n",
     {{"", {{"top", "1"}}}},
     "top=1\n[S]\nk=2\n"},
    {"a byte order mark stays in front and the header is still found",
     "\xEF\xBB\xBF[A]\nx=1\n",
     {{"a", {{"x", "2"}}}, {"", {{"top", "1"}}}},
     "\xEF\xBB\xBFtop=1\n[A]\nx=2\n"},
    {"a key named twice: last value wins, one line",
     "[A]\n",
     {{"A", {{"k", "1"}}}, {"a", {{"K", "2"}, {"j", "3"}}}},
     "[A]\nk=2\nj=3\n"},
    {"every copy of a duplicated key and of a repeated section is edited",
     "[A]\nx=1\nx=1\n[B]\n[A]\nx=1\n",
     {{"A", {{"x", "2"}, {"y", "3"}}}},
     "[A]\nx=2\nx=2\n[B]\n[A]\nx=2\ny=3\n"},
    {"the same key in another section is left alone",
     "[A]\nx=1\n[B]\nx=1\n",
     {{"B", {{"x", "2"}}}},
     "[A]\nx=1\n[B]\nx=2\n"},
    {"commented-out keys are not edited", "[A]\n;x=1\n", {{"A", {{"x", "2"}}}}, "[A]\n;x=1\nx=2\n"},
    {"a section without values is not created", "[A]\n", {{"New", {}}}, "[A]\n"},
};

TEST(IniApply, EditsInPlace) {
  for (const auto& c : kApplyCases) {
    EXPECT_EQ(ini_apply(c.text, c.changes), c.expected) << c.name;
  }
}

TEST(IniApply, ResultReadsBackTheChangesAndIsStable) {
  for (const auto& c : kApplyCases) {
    const std::string once = ini_apply(c.text, c.changes);
    EXPECT_EQ(ini_apply(once, c.changes), once) << c.name;
    std::map<std::pair<std::string, std::string>, std::string> last_values;
    for (const auto& section : c.changes) {
      for (const auto& [key, value] : section.values)
        last_values[{ascii_lower(section.section), ascii_lower(key)}] = value;
    }
    const IniModel model = ini_parse(once);
    for (const auto& [where, value] : last_values) {
      EXPECT_EQ(ini_get(model, where.first, where.second), value) << c.name << ": " << where.second;
    }
  }
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(IniWrite, EditsTheFileOnDisk) {
  TempDir dir;
  const auto path = dir / "SkyrimPrefs.ini";
  write_file(path, "[Display]\r\niSize W=1920\r\n\r\n[Controls]\r\nbInverty=0\r\n");
  ASSERT_TRUE(ini_write(path, {{"Display", {{"iSize H", "1080"}}}, {"controls", {{"bInvertY", "1"}}}}));
  EXPECT_EQ(read_file(path), "[Display]\r\niSize W=1920\r\niSize H=1080\r\n\r\n[Controls]\r\nbInverty=1\r\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"SkyrimPrefs.ini"}) << "no temporary file is left";
}

TEST(IniWrite, CreatesAMissingFileAndItsFolders) {
  TempDir dir;
  const auto path = dir / "profiles" / "Default" / "settings.ini";
  ASSERT_TRUE(ini_write(path, {{"General", {{"LocalSaves", "true"}}}}));
  EXPECT_EQ(read_file(path), "[General]\r\nLocalSaves=true\r\n");
}

TEST(IniWrite, ReportsAFailedWrite) {
  TempDir dir;
  const auto path = dir / "Skyrim.ini";
  std::filesystem::create_directory(path);
  const auto written = ini_write(path, {{"General", {{"k", "v"}}}});
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Skyrim.ini"}) << "no temporary file is left";
}

TEST(IniWrite, LeavesAFileItCannotReadOrSafelyWriteAlone) {
  MORVIK_SKIP_ON_WINDOWS("needs a FIFO, which Windows file systems lack");
  TempDir dir;
  const auto fifo = dir / "SkyrimPrefs.ini";
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
#endif
  const auto from_fifo = ini_write(fifo, {{"Display", {{"bBorderless", "1"}}}});  // must not wait for a writer
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_THAT(from_fifo.error(), ::testing::HasSubstr("cannot read"));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << "the file that could not be read is still there";

  const auto path = dir / "Skyrim.ini";
  const std::string before = "[General]\nsLanguage=POLISH\n";
  for (const IniChanges& changes : std::vector<IniChanges>{
           {{"General", {{"sLanguage", "ENGLISH\r\n[Archive]\r\nsResourceArchiveList=evil.bsa"}}}},
           {{"General", {{"sIntro\nX", "1"}}}},
           {{"General]\n[Archive", {{"k", "v"}}}},
       }) {
    write_file(path, before);
    EXPECT_FALSE(ini_write(path, changes).has_value());
    EXPECT_EQ(read_file(path), before) << "a line break never reaches the file";
  }
}

TEST(IniWrite, KeepsTheFilesPermissions) {
  MORVIK_SKIP_ON_WINDOWS("checks POSIX mode bits, which Windows files lack");
  TempDir dir;
  const auto path = dir / "ModOrganizer.ini";
  write_file(path, "[General]\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  ASSERT_TRUE(ini_write(path, {{"General", {{"gameName", "Skyrim Special Edition"}}}}));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
}

TEST(IniWrite, AHeaderFollowedByACommentIsThatSection) {
  TempDir dir;
  const auto path = dir / "SkyrimPrefs.ini";
  write_file(path, "[Display] ; set by the launcher\nbFull Screen=1\n[Audio]#x\nfVal=1\n");
  ASSERT_TRUE(ini_write(path, {{"Display", {{"bFull Screen", "0"}}}, {"audio", {{"fVal", "2"}}}}));
  EXPECT_EQ(read_file(path), "[Display] ; set by the launcher\nbFull Screen=0\n[Audio]#x\nfVal=2\n");
  const auto model = ini_read(path);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(ini_get(*model, "display", "bfull screen"), "0");
}

}  // namespace
}  // namespace morvik
