#include "platform/process_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using End = ProcessOutcome::End;

struct Captured {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

ProcessRequest shell(std::string script, Captured* captured = nullptr) {
  ProcessRequest request{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  if (captured != nullptr) {
    request.on_line = [captured](OutputStream stream, std::string_view line) {
      const std::scoped_lock lock(captured->mutex);
      (stream == OutputStream::standard_output ? captured->out : captured->err).emplace_back(line);
    };
  }
  return request;
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProcessRunner, ReportsTheExitStatusAndEachLineOfBothStreams) {
  test::TempDir dir;
  Captured captured;
  auto request = shell("printf 'one\\r\\ntwo\\n\\nthree\\n'; echo oops >&2; pwd; echo \"$MORVIK_PROBE\"; read x; "
                       "echo \"stdin:$x\"; printf last; exit 3",
                       &captured);
  request.working_dir = dir.path();
  request.env = {{"MORVIK_PROBE", "probe value"}};
  const auto outcome = run_process(request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->end, End::exited);
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_FALSE(outcome->succeeded());
  // Standard input is empty (/dev/null), so `read` gets nothing and the program does not hang.
  EXPECT_THAT(captured.out, ElementsAre("one", "two", "three", dir.path().string(), "probe value", "stdin:", "last"));
  EXPECT_THAT(captured.err, ElementsAre("oops"));
}

TEST(ProcessRunner, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  Captured captured;
  ProcessRequest request{.program = "printf", .args = {"%s|", "a b", "$(touch /tmp/x)", "'q'", ";ls"}};
  request.on_line = [&](OutputStream, std::string_view line) { captured.out.emplace_back(line); };
  const auto outcome = run_process(request);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_THAT(captured.out, ElementsAre("a b|$(touch /tmp/x)|'q'|;ls|"));
}

TEST(ProcessRunner, OutputKeepsASlowProgramAliveWhileSilenceEndsAHangingOne) {
  Captured captured;
  auto slow = shell("for i in 1 2 3 4 5; do echo tick $i; sleep 0.15; done", &captured);
  slow.idle_timeout = 600ms;  // longer than each pause, shorter than the whole run
  const auto finished = run_process(slow);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->succeeded());
  EXPECT_EQ(captured.out.size(), 5u);

  auto hanging = shell("echo started; sleep 30");
  hanging.idle_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto idle = run_process(hanging);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->end, End::idle_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto chatty = shell("while true; do echo busy; sleep 0.05; done");
  // Output never stops, the cap still holds. The idle deadline is far beyond the cap, so a busy
  // machine's pause between two lines cannot end the run first.
  chatty.idle_timeout = 5s;
  chatty.overall_timeout = 500ms;
  const auto capped = run_process(chatty);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->end, End::overall_timeout);
}

TEST(ProcessRunner, EndingTheRunEndsTheProgramsChildrenToo) {
  test::TempDir dir;
  const auto pid_file = dir / "child.pid";
  // The child ignores the polite request: only the kill after the grace ends it.
  auto request = shell("sh -c 'trap \"\" TERM; sleep 60' & echo $! > '" + pid_file.string() + "'; sleep 60");
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return run_process(request, stop.get_token()); });
  while (!std::filesystem::exists(pid_file) || test::read_file(pid_file).empty()) std::this_thread::sleep_for(10ms);
  const pid_t child = std::stoi(test::read_file(pid_file));
  ASSERT_TRUE(alive(child));
  stop.request_stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const auto outcome = run.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->end, End::cancelled);
  for (int i = 0; i < 200 && alive(child); ++i) std::this_thread::sleep_for(10ms);  // reaped by init
  EXPECT_FALSE(alive(child));
}

TEST(ProcessRunner, AnExitIsNoticedEvenWhenAChildKeepsTheOutputOpen) {
  test::TempDir dir;
  const auto pid_file = dir / "child.pid";
  auto request = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo bye; exit 0");
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_process(request);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ::kill(std::stoi(test::read_file(pid_file)), SIGKILL);  // the test's own clean-up
}

TEST(ProcessRunner, AProgramThatCannotStartIsAnError) {
  const auto missing = run_process({.program = "/nonexistent/7zz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), HasSubstr("/nonexistent/7zz"));
  const auto signalled = run_process(shell("kill -9 $$"));
  ASSERT_TRUE(signalled.has_value());
  EXPECT_EQ(signalled->end, End::killed_by_signal);
  EXPECT_EQ(signalled->exit_code, SIGKILL);
}

// A launcher killed outright (the system, the player's task manager) takes the programs it was
// running with it: none goes on writing into folders the next run cleans and fills again.
TEST(ProcessRunner, AProgramEndsWithTheLauncherThatStartedIt) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    (void)run_process(shell("echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                            pid_file.string() + "' && exec sleep 30"));
    ::_exit(0);
  }
  ASSERT_GT(launcher, 0);
  pid_t program = 0;
  for (int i = 0; i < 500 && program == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> program)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(program, 0);
  ::kill(launcher, SIGKILL);
  int status = 0;
  ::waitpid(launcher, &status, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  const auto alive = [program] {
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
  };
  for (int i = 0; i < 200 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
  if (alive()) ::kill(program, SIGKILL);
}

}  // namespace
}  // namespace morvik
