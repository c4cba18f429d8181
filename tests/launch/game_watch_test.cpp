#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/settings_keys.hpp"
#include "launch/game_watch.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

#ifndef _WIN32
// Whether the program that `pid` runs is `name` (within 10 s): a new process shows its command
// line only once its program has started, a moment after the spawn returns.
bool runs_program(int pid, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!test::read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with(name)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A stand-in game: a shell under the game's program name that ends with `code` once the test
// closes its input. It is the test's child, so its exit code can be read.
class StandInGame {
 public:
  explicit StandInGame(int code) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_input = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string name = "C:\\Games\\Skyrim Special Edition\\SkyrimSE.exe";
    std::string flag = "-c";
    std::string script = "read line; exit " + std::to_string(code);
    char* argv[] = {name.data(), flag.data(), script.data(), nullptr};
    if (::posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, argv, environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (m_pid != 0 && !runs_program(m_pid, name)) {
      ::kill(m_pid, SIGKILL);
      reap();
    }
  }
  ~StandInGame() {
    quit();
    if (m_pid != 0) {
      ::kill(m_pid, SIGKILL);
      reap();
    }
  }
  StandInGame(const StandInGame&) = delete;
  StandInGame& operator=(const StandInGame&) = delete;

  [[nodiscard]] int pid() const { return m_pid; }
  void quit() {
    if (m_input >= 0) ::close(std::exchange(m_input, -1));
  }
  void reap() {
    int status = 0;
    ::waitpid(std::exchange(m_pid, 0), &status, 0);
  }

 private:
  pid_t m_pid = 0;
  int m_input = -1;
};

// A stand-in game that is not the test's child (as the real game, started by MO2 or the SKSE
// loader, is not the launcher's): its parent shell has gone before it is watched. It ends with
// code 3 once `quit_file` exists.
class OrphanGame {
 public:
  OrphanGame(const fs::path& folder, const fs::path& quit_file) {
    const fs::path script = folder / "orphan-game.sh";
    test::write_file(script, "until [ -e \"$1\" ]; do sleep 0.02; done\nexit 3\n");
    const std::string command = "bash -c 'exec -a SkyrimSE.exe bash \"$0\" \"$1\" </dev/null >/dev/null 2>&1 & echo $!' " +
                                script.string() + " " + quit_file.string();
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return;
    if (std::fscanf(out, "%d", &m_pid) != 1) m_pid = 0;
    ::pclose(out);
    if (m_pid > 0 && !runs_program(m_pid, "SkyrimSE.exe")) m_pid = 0;
  }
  ~OrphanGame() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);  // a failed test must not leave it running
  }
  OrphanGame(const OrphanGame&) = delete;
  OrphanGame& operator=(const OrphanGame&) = delete;
  [[nodiscard]] int pid() const { return m_pid; }

 private:
  int m_pid = 0;
};
#endif

// The stand-in games above are shells started with posix_spawn and watched through /proc.
constexpr const char* kShellGame = "the stand-in game is a /bin/sh started with posix_spawn and found through /proc";

class GameWatch : public ::testing::Test {
 protected:
  explicit GameWatch(test::TestClock clock = test::TestClock::system) : t({.clock = clock}) {
    test::write_file(game / "SkyrimSE.exe", "exe");
    t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                                 {std::string(settings_keys::kIsolatedGame), false},
                                 {std::string(settings_keys::kMo2Enabled), false},
                                 {std::string(settings_keys::kBaseDirPath), (t.dir() / "MorvikRP").string()}});
  }

  std::string log() { return test::read_file(t.app().data_dir() / "install.log"); }
  int count_in_log(std::string_view text) {
    const std::string all = log();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool await_log(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_in_log(text) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool await_watch_end() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (t.app().state().watch_active.busy()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The page's two timers may ask at the same moment.
  std::vector<json> ask_together(int calls) {
    std::vector<json> answers(static_cast<std::size_t>(calls));
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([this, &answers, i] { answers[static_cast<std::size_t>(i)] = t.call("game_is_running").value(); });
    }
    for (auto& thread : threads) thread.join();
    return answers;
  }

  test::TestApp t;
  const fs::path game = t.dir() / "Game";
};

TEST_F(GameWatch, OneWatchFollowsTheGameToItsExitAndTheEndIsHandledOnce) {
  MORVIK_SKIP_ON_WINDOWS(kShellGame);
#ifndef _WIN32
  EXPECT_EQ(t.call("game_is_running").value(), false);
  EXPECT_FALSE(t.app().state().watch_active.busy()) << "no game, no watch";

  StandInGame stand_in(3);
  ASSERT_NE(stand_in.pid(), 0);
  t.add_real_process(stand_in.pid());
  for (const json& answer : ask_together(6)) EXPECT_EQ(answer, true);
  EXPECT_TRUE(t.app().state().presence_allowed.load());
  const std::string watching = "[launch] game window found, watching pid " + std::to_string(stand_in.pid());
  ASSERT_TRUE(await_log(watching));
  EXPECT_EQ(t.call("game_is_running").value(), true);

  // The client saved the field of view the player set in the game over the launcher's 80.
  t.app().settings().set(std::string(settings_keys::kFov), 80);
  test::write_file(game / "Data" / "Platform" / "PluginsNoLoad" / "chat-settings-no-load.js", R"(//{"fov":100,"fovLauncher":80})");
  stand_in.quit();
  const std::string exited = "[launch] Skyrim pid " + std::to_string(stand_in.pid()) +
                             " exited: 0x00000003 (other process exit)";
  ASSERT_TRUE(await_log(exited)) << log();
  EXPECT_TRUE(await_watch_end());
  EXPECT_EQ(count_in_log(watching), 1) << "overlapping calls leave one watch";
  EXPECT_THAT(log(), HasSubstr("[launch] game window closed: cursor clip released true, cursor moved in place true\n"));
  stand_in.reap();

  for (const json& answer : ask_together(6)) EXPECT_EQ(answer, false);
  EXPECT_FALSE(t.app().state().presence_allowed.load());
  EXPECT_EQ(count_in_log("[fov] adopted in-game value 100"), 1) << "one of the calls that saw the game gone adopts";
  EXPECT_EQ(t.app().settings().get(settings_keys::kFov), 100);
  // Later checks of the same ended run adopt nothing, even where the client's file would allow it.
  t.app().settings().set(std::string(settings_keys::kFov), 80);
  EXPECT_EQ(t.call("game_is_running").value(), false);
  EXPECT_EQ(count_in_log("[fov] adopted"), 1);
#endif
}

TEST_F(GameWatch, AGameThatIsNotOurChildEndsWithoutAnExitCode) {
  MORVIK_SKIP_ON_WINDOWS("the stand-in game is a bash script orphaned through popen and found through /proc");
#ifndef _WIN32
  const fs::path quit = t.dir() / "quit";
  OrphanGame orphan(t.dir() / "orphan", quit);
  ASSERT_GT(orphan.pid(), 0);
  t.add_real_process(orphan.pid());
  EXPECT_EQ(t.call("game_is_running").value(), true);
  ASSERT_TRUE(await_log("[launch] game window found, watching pid " + std::to_string(orphan.pid())));
  test::write_file(quit, "");
  EXPECT_TRUE(await_log("[launch] Skyrim window closed, pid " + std::to_string(orphan.pid()) + " exit code unavailable")) << log();
  EXPECT_THAT(log(), Not(HasSubstr("exited: 0x")));
  EXPECT_TRUE(await_watch_end());
#endif
}

class GameWatchSkippingTime : public GameWatch {
 protected:
  GameWatchSkippingTime() : GameWatch(test::TestClock::skipping) {}
};

TEST_F(GameWatchSkippingTime, AWindowThatNeverComesEndsTheWatchSilentlyAfterTwoMinutes) {
  t.add_process(2'000'000'001, "skse64_loader.exe");
  EXPECT_EQ(t.call("game_is_running").value(), true);
  ASSERT_TRUE(await_watch_end());
  const auto waits = t.skipping_clock()->waits();
  EXPECT_EQ(waits.size(), 241U) << "it waited out more than 120 s";
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 500ms), 241) << "in 500 ms steps";
  EXPECT_THAT(log(), Not(HasSubstr("[launch]")));
  // The next call that still finds the loader starts a new watch.
  EXPECT_EQ(t.call("game_is_running").value(), true);
  EXPECT_TRUE(await_watch_end());
  EXPECT_EQ(t.skipping_clock()->waits().size(), 482U);
}

TEST_F(GameWatchSkippingTime, AProcessThatCannotBeOpenedOrOutlivesItsWindowHasNoExitCode) {
  MORVIK_SKIP_ON_WINDOWS(kShellGame);
#ifndef _WIN32
  // A process id that no process has: the window shows, but its process cannot be opened.
  t.add_process(2'000'000'002, "SkyrimSE.exe");
  EXPECT_EQ(t.call("game_is_running").value(), true);
  // The second pause begins once the first look has seen the window.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (t.skipping_clock()->waits().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  t.end_process(2'000'000'002);
  EXPECT_TRUE(await_log("[launch] Skyrim exit code unavailable: process handle was not captured")) << log();
  ASSERT_TRUE(await_watch_end());

  // The window closes while the process goes on: 20 more reads 100 ms apart, then give up.
  StandInGame stand_in(0);
  ASSERT_NE(stand_in.pid(), 0);
  t.add_real_process(stand_in.pid());
  EXPECT_EQ(t.call("game_is_running").value(), true);
  ASSERT_TRUE(await_log("[launch] game window found, watching pid " + std::to_string(stand_in.pid())));
  const auto waits_before = t.skipping_clock()->waits().size();
  t.end_process(stand_in.pid());
  EXPECT_TRUE(await_log("[launch] Skyrim window closed, pid " + std::to_string(stand_in.pid()) + " exit code unavailable"));
  EXPECT_TRUE(await_watch_end());
  const auto retries = t.skipping_clock()->waits();
  EXPECT_EQ(std::count(retries.begin() + static_cast<std::ptrdiff_t>(waits_before), retries.end(), 100ms), 20);
#endif
}

TEST(GameExitLine, NamesTheWindowsExitCodes) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0x00000000 (normal exit or external termination with code zero)"},
      {0xC0000005, "0xC0000005 (access violation)"},
      {0xC0000409, "0xC0000409 (fail-fast termination)"},
      {0xC0000017, "0xC0000017 (insufficient memory or system resources)"},
      {0xC000009A, "0xC000009A (insufficient memory or system resources)"},
      {259, "0x00000103 (other process exit)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(game_exit_line(4242, code), "[launch] Skyrim pid 4242 exited: " + text);
}

}  // namespace
}  // namespace morvik
