#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app/app.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_handler.hpp"
#ifndef _WIN32
#include "platform/posix/posix_opener.hpp"
#include "platform/posix/posix_system_folders.hpp"
#include "platform/posix/xdg_defaults.hpp"
#endif
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(XdgDefaults, FillOnlyWhatIsUnset) {
  MORVIK_SKIP_ON_WINDOWS("fills the Windows folder variables from the XDG ones, which only Linux needs");
#ifndef _WIN32
  struct Case {
    Vars given;
    Vars expected;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/home/a"}},
       {{"HOME", "/home/a"}, {"APPDATA", "/home/a/.config"}, {"LOCALAPPDATA", "/home/a/.local/share"},
        {"USERPROFILE", "/home/a"}}},
      {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"APPDATA", "/win"}},
       {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"APPDATA", "/win"},
        {"LOCALAPPDATA", "/data"}, {"USERPROFILE", "/home/a"}}},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}, {"APPDATA", "/h/.config"}, {"LOCALAPPDATA", "/h/.local/share"},
        {"USERPROFILE", "/h"}}},
      {{}, {}},
  };
  for (auto c : cases) {
    fill_windows_variables(c.given);
    EXPECT_EQ(c.given, c.expected);
  }
#endif
}

TEST(DesktopFolders, DownloadsAsXdgUserDirNamesThem) {
  MORVIK_SKIP_ON_WINDOWS("asks xdg-user-dir, a Linux desktop tool, through a shell");
#ifndef _WIN32
  test::TempDir home;
  MapEnvironment env;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  if (std::system("command -v xdg-user-dir >/dev/null") != 0) GTEST_SKIP() << "xdg-user-dir is missing (scripts/setup-deps)";
  // Each answer is kept for the process, so every case asks a folders object of its own.
  EXPECT_EQ(PosixSystemFolders(env).downloads_dir(), std::nullopt) << "nothing configured: the home folder itself";
  for (const auto& [line, expected] : std::vector<std::pair<std::string, std::optional<std::filesystem::path>>>{
           {"XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n", home / "Pobrane"},
           {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt}}) {  // how xdg-user-dirs turns a folder off
    test::write_file(home / "config" / "user-dirs.dirs", line);
    EXPECT_EQ(PosixSystemFolders(env).downloads_dir(), expected) << line;
  }
#endif
}

TEST(DataDir, FollowsAppdataOrTheWorkingDirectory) {
  EXPECT_EQ(launcher_data_dir(MapEnvironment(Vars{{"APPDATA", "/x"}})), std::filesystem::path("/x/Morvik Launcher"));
  EXPECT_EQ(launcher_data_dir(MapEnvironment()), std::filesystem::path("./Morvik Launcher"));
  EXPECT_EQ(launcher_data_dir(MapEnvironment(Vars{{"APPDATA", "/\xc3\x28"}})), std::filesystem::path("./Morvik Launcher"));
}

TEST(Utf8, Validity) {
  for (const std::string ok : {"", "Pobieranie… ąę", "\xf0\x9f\x8e\xae"}) EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(AtomicWrite, ReplacesWholeAndRestrictsAccess) {
  test::TempDir dir;
  const auto target = dir / "config.json";
  const auto temp = dir / "config.json.tmp";
  test::write_file(temp, "stale");
#ifndef _WIN32
  ::chmod(temp.c_str(), 0644);
#endif
  ASSERT_TRUE(write_file_atomic(target, temp, "{}", FileAccess::owner_only));
  EXPECT_EQ(test::read_file(target), "{}");
  EXPECT_FALSE(std::filesystem::exists(temp));
#ifndef _WIN32
  // Windows files have no mode bits; what owner-only access gives there (a DACL for the user
  // alone) is checked in tests/platform/win32_files_test.cpp.
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  const auto missing = write_file_atomic(dir / "no" / "x.json", dir / "no" / "x.json.tmp", "{}", FileAccess::standard);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot create"), std::string::npos);
}

#ifndef _WIN32
// Puts a stub xdg-open that exits with `code` first on PATH for the life of the object.
class StubXdgOpen {
 public:
  explicit StubXdgOpen(int code) {
    test::write_file(m_dir / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + (m_dir / "seen").string() +
                                             "'\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(m_dir / "xdg-open", std::filesystem::perms::owner_all);
    m_old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (m_dir.path().string() + ":" + m_old_path).c_str(), 1);
  }
  ~StubXdgOpen() { ::setenv("PATH", m_old_path.c_str(), 1); }
  [[nodiscard]] std::string seen() const { return test::read_file(m_dir / "seen"); }

 private:
  test::TempDir m_dir;
  std::string m_old_path;
};
#endif

TEST(XdgOpenerTest, ReportsTheHandlersFailureAndNeverPassesAnOption) {
  MORVIK_SKIP_ON_WINDOWS("puts a stub xdg-open (a /bin/sh script) first on PATH");
#ifndef _WIN32
  XdgOpener opener;
  {
    const StubXdgOpen stub(0);
    EXPECT_TRUE(opener.open("/home/player/MorvikRP").has_value());
    EXPECT_EQ(stub.seen(), "/home/player/MorvikRP");
  }
  {
    const StubXdgOpen stub(3);
    const auto failed = opener.open("/home/player/MorvikRP");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "xdg-open: a required tool could not be found");
    EXPECT_FALSE(opener.open("--help").has_value());
    EXPECT_EQ(stub.seen(), "/home/player/MorvikRP") << "an option-like target never reaches xdg-open";
  }
#endif
}

#ifndef _WIN32
// The command of a desktop entry's Exec key as the Desktop Entry format reads it: the string
// escapes undone, the line split at blanks outside double quotes, the quotes and the backslashes
// inside them undone, and `%%` read as `%` (other field codes kept as they stand).
std::vector<std::string> exec_command(const std::string& entry) {
  const auto key = entry.find("\nExec=") + 6;
  const std::string raw = entry.substr(key, entry.find('\n', key) - key);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char next = raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : '\0';
    value += next == '\0' ? raw[i] : next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  std::vector<std::string> command;
  std::optional<std::string> arg;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (!quoted && (c == ' ' || c == '\t')) {
      if (arg) command.push_back(*std::exchange(arg, std::nullopt));
      continue;
    }
    if (!arg) arg.emplace();
    if (c == '"') quoted = !quoted;
    else if (quoted && c == '\\' && next != '\0' && std::string_view("\"`$\\").find(next) != std::string_view::npos) *arg += value[++i];
    else if (c == '%' && next == '%') *arg += value[++i];
    else *arg += c;
  }
  if (arg) command.push_back(*arg);
  return command;
}
#endif

TEST(UrlHandler, TheDesktopEntryStartsTheProgramWhateverItsFolderIsCalled) {
  MORVIK_SKIP_ON_WINDOWS("the handler is a freedesktop desktop entry on Linux only; Windows' registry keys are "
                         "win32_registry_test's");
#ifndef _WIN32
  test::TempDir dir;
  MapEnvironment env;
  env.set("HOME", (dir / "home").string());
  env.set("PATH", "/usr/bin:/bin");
  const auto entry_file = dir / "home" / ".local" / "share" / "applications" / "morvik-test-nxm.desktop";
  const auto started = dir / "started";
  const std::string link = "nxm://skyrimspecialedition/mods/1/files/2?key=a%2Bb&expires=1";
  // GLib's launcher, when it is here: it starts the program as the desktop does.
  const bool gio = std::system("command -v gio >/dev/null") == 0;
  for (const std::string folder : {"Gry 100%", "Morvik %u %%", "dwa słowa", "it's \"q\"", "$HOME `x`", "back\\slash\\",
                                   "tab\tline\nend\r", " ~|&;<>*?#()=-x"}) {
    // The stand-in handler notes how it was started (NUL-separated).
    const auto program = dir / folder / "nxmhandler";
    std::filesystem::create_directories(program.parent_path());
    test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + started.string() + ".tmp' && mv '" +
                                  started.string() + ".tmp' '" + started.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const UrlHandler handler{.scheme = "nxm", .id = "morvik-test-nxm", .display_name = " Morvik\n[x]", .program = program};
    ASSERT_TRUE(register_url_handler(handler, env).has_value()) << folder;
    const std::string entry = test::read_file(entry_file);
    EXPECT_NE(entry.find("\nName=\\sMorvik\\n[x]\nNoDisplay=true\n"), std::string::npos) << entry;
    // GLib never finds a program whose path holds a `%`: the shell starts it.
    std::vector<std::string> expected = {program.string(), "%u"};
    if (folder.find('%') != std::string::npos) expected.insert(expected.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
    EXPECT_EQ(exec_command(entry), expected) << entry;
    if (!gio) continue;
    const auto launched = run_process({.program = "gio",
                                       .args = {"launch", entry_file.string(), link},
                                       .env = {{"HOME", (dir / "home").string()}},
                                       .overall_timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(launched.has_value() && launched->succeeded()) << entry;
    for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_file(started), program.string() + '\0' + link + '\0') << entry;
    std::filesystem::remove(started);
  }
#endif
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

TEST(CopyFileWhole, CopiesTheBytesModeAndTimeAndLeavesNothingBehindOnCancel) {
  // tests/platform/win32_files_test.cpp has the Windows counterpart.
  MORVIK_SKIP_ON_WINDOWS("copies POSIX mode bits and makes a symbolic link, neither of which std::filesystem does there");
  test::TempDir dir;
  std::string bytes(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  const auto from = dir / "Skyrim - Textures0.bsa";
  test::write_file(from, bytes);
  std::filesystem::permissions(from, std::filesystem::perms(0750));
  const auto written = std::filesystem::file_time_type(std::chrono::seconds(1'700'000'000));
  std::filesystem::last_write_time(from, written);

  const auto to = dir / "copy" / "Skyrim - Textures0.bsa";
  std::filesystem::create_directories(to.parent_path());
  test::write_file(to, "an older copy");
  std::uint64_t reported = 0;
  ASSERT_TRUE(copy_file_whole(from, to, [&](std::uint64_t piece) {
    reported += piece;
    return true;
  }).has_value());
  EXPECT_EQ(test::read_file(to), bytes);
  EXPECT_EQ(reported, bytes.size());
  EXPECT_EQ(std::filesystem::status(to).permissions(), std::filesystem::perms(0750));
  EXPECT_EQ(std::filesystem::last_write_time(to), written);
  EXPECT_FALSE(std::filesystem::exists(to.string() + ".morvik-kveld-tmp"));

  // Stopped at the first piece: the target keeps what it had, and no temporary file stays.
  test::write_file(to, "an older copy");
  EXPECT_EQ(copy_file_whole(from, to, [](std::uint64_t) { return false; }).error(), "cancelled");
  EXPECT_EQ(test::read_file(to), "an older copy");
  EXPECT_FALSE(std::filesystem::exists(to.string() + ".morvik-kveld-tmp"));

  // A link is never followed out of the source.
  std::filesystem::create_symlink(from, dir / "link.bsa");
  EXPECT_FALSE(copy_file_whole(dir / "link.bsa", dir / "copy" / "link.bsa").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "copy" / "link.bsa"));
}

}  // namespace
}  // namespace morvik
