#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process_list.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace morvik {
namespace {

using ::testing::Contains;
using ::testing::Not;

#ifndef _WIN32
// A real process: a copy of `sleep` under `file`, started with `argv0` as its first argument.
class Sleeper {
 public:
  Sleeper(const std::filesystem::path& file, std::string argv0) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file("/bin/sleep", file, std::filesystem::copy_options::skip_existing);
    std::string seconds = "60";
    char* argv[] = {argv0.data(), seconds.data(), nullptr};
    if (::posix_spawn(&m_pid, file.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = 0;
  }
  ~Sleeper() { end(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  [[nodiscard]] int pid() const { return m_pid; }
  void end() {
    if (m_pid == 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = 0;
  }

 private:
  pid_t m_pid = 0;
};
#endif

TEST(ProcessList, FindsRealProcessesByProgramNameWithoutRegardToCase) {
  MORVIK_SKIP_ON_WINDOWS("starts copies of /bin/sleep with posix_spawn and reads them from the real /proc");
#ifndef _WIN32
  test::TempDir dir;
  const auto game = dir / "Skyrim Special Edition" / "SkyrimSE.exe";
  const auto loader = dir / "Skyrim Special Edition" / "skse64_loader.exe";  // longer than the 15 bytes of `comm`
  Sleeper plain(game, game.string());
  Sleeper long_name(loader, loader.string());
  Sleeper wine_style(game, "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition\\SkyrimSE.exe");
  ASSERT_NE(plain.pid(), 0);
  ASSERT_NE(long_name.pid(), 0);
  ASSERT_NE(wine_style.pid(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past exec, so cmdline shows the new program

  const auto list = make_procfs_process_list();
  const auto games = list->find("skyrimse.EXE");
  ASSERT_TRUE(games.has_value()) << games.error();
  EXPECT_THAT(*games, Contains(plain.pid()));
  EXPECT_THAT(*games, Contains(wine_style.pid()));
  EXPECT_THAT(*games, Not(Contains(long_name.pid())));
  EXPECT_THAT(list->find("SKSE64_LOADER.exe").value(), Contains(long_name.pid()));
  EXPECT_THAT(list->find("se64_loader.exe").value(), Not(Contains(long_name.pid()))) << "whole names only";

  plain.end();
  long_name.end();
  EXPECT_THAT(list->find("SkyrimSE.exe").value(), Not(Contains(plain.pid())));
  EXPECT_THAT(list->find("skse64_loader.exe").value(), Not(Contains(long_name.pid())));
#endif
}

TEST(ProcessList, ReadsTheFirstArgumentOfEveryProcessFolder) {
  test::TempDir proc;
  const auto process = [&proc](std::string_view folder, std::string cmdline) {
    test::write_file(proc / std::string(folder) / "cmdline", cmdline);
  };
  using namespace std::string_literals;
  process("10", "/usr/bin/SkyrimSE.exe\0--x\0"s);
  process("11", "Z:\\games\\skyrimse.exe\0"s);
  process("12", "");                                    // a kernel thread
  process("13", "SkyrimSE.exe.bak\0"s);
  process("14", "/opt/SkyrimSE.exe/other\0"s);          // a folder of that name does not count
  process("15", "SkyrimSE.exe"s);                       // no final zero byte
  process("self", "SkyrimSE.exe\0"s);                   // not a process id
  process("016x", "SkyrimSE.exe\0"s);
  process("17", "C:/Games/\xC5\xBB\xC3\x93\xC5\x81W.exe\0"s);  // "ŻÓŁW.exe"
  std::filesystem::create_directories(proc / "18");     // ended while listed: no cmdline

  const auto list = make_procfs_process_list(proc.path());
  auto games = list->find("SkyrimSE.exe").value();
  std::ranges::sort(games);
  EXPECT_EQ(games, (std::vector<int>{10, 11, 15}));
  EXPECT_EQ(list->find("\xC5\xBC\xC3\xB3\xC5\x82w.EXE").value(), (std::vector<int>{17}));

  const auto gone = make_procfs_process_list(proc / "missing");
  EXPECT_FALSE(gone->find("SkyrimSE.exe").has_value());
}

}  // namespace
}  // namespace morvik
