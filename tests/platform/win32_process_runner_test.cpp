// The Windows runner, driven through tests/support/win_child.cpp (Windows has no shell to script).
#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/process.hpp"
#include "platform/process_runner.hpp"
#include "platform/win32/win32_text.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using End = ProcessOutcome::End;

std::filesystem::path child_program() {
#ifdef MORVIK_WIN_CHILD
  std::wstring path = win32::widen(MORVIK_WIN_CHILD);
  // A cross build names it by its Linux path; Wine shows the Linux root as drive Z:.
  if (path.starts_with(L"/")) path = L"Z:" + path;
  return std::filesystem::path(path).make_preferred();
#else
  return own_executable().value().parent_path() / "win_child.exe";
#endif
}

struct Captured {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string out_bytes;  // as they came, before they were cut into lines
  std::string err_bytes;
};

ProcessRequest child(std::vector<std::string> args, Captured* captured = nullptr) {
  ProcessRequest request{.program = child_program(), .args = std::move(args)};
  if (captured != nullptr) {  // no lock: the runner calls back on the thread that runs it
    request.on_line = [captured](OutputStream stream, std::string_view line) {
      (stream == OutputStream::standard_output ? captured->out : captured->err).emplace_back(line);
    };
    request.on_chunk = [captured](OutputStream stream, std::string_view bytes) {
      (stream == OutputStream::standard_output ? captured->out_bytes : captured->err_bytes) += bytes;
    };
  }
  return request;
}

// A process the test holds on to, so its id cannot pass to another while the test looks at it.
struct Watched {
  HANDLE handle = nullptr;
  explicit Watched(DWORD pid) : handle(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {}
  ~Watched() {
    if (handle == nullptr) return;
    ::TerminateProcess(handle, 1);  // the test's own clean-up
    ::CloseHandle(handle);
  }
  // The wait only bounds a failing test: a tree that was ended is gone long before.
  [[nodiscard]] bool ends() const { return ::WaitForSingleObject(handle, 10000) == WAIT_OBJECT_0; }
  [[nodiscard]] bool running() const { return ::WaitForSingleObject(handle, 0) == WAIT_TIMEOUT; }
};

DWORD wait_for_pid(const std::filesystem::path& file, std::future<std::expected<ProcessOutcome, std::string>>& run) {
  while (!std::filesystem::exists(file)) {
    if (run.wait_for(10ms) == std::future_status::ready) return 0;  // ended before it got there
  }
  return static_cast<DWORD>(std::stoul(test::read_file(file)));
}

// What quoting has to survive, shell metacharacters included (no shell ever sees them).
const std::vector<std::string> kAwkwardArguments = {
    "",
    "plain",
    "two words",
    "tab\there",
    "\"",
    "say \"hi\"",
    "a\"b\"c",
    "back\\slash",
    "trailing\\",
    "trailing space\\",
    "C:\\Program Files (x86)\\Steam\\",
    "\\\\server\\share\\",
    "\\\"",
    "\\\\\"quoted\\\\\"",
    "\"\"",
    "line\nbreak",
    "100%",
    "%PATH%",
    "&& echo pwned | more > x ^ <y",
    "$(touch x); ls",
    "Skyrim \xE2\x80\x93 Mod Organizer \xC3\xA4 \xE2\x9C\x93",
};

TEST(Win32Text, ArgumentsQuotedForTheCommandLineReadBackExactly) {
  const std::filesystem::path program = L"C:\\Games\\Mod Organizer 2\\ModOrganizer.exe";
  const std::wstring line = win32::command_line(program, kAwkwardArguments);
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> read;
  for (int i = 1; i < count; ++i) read.push_back(win32::narrow(argv[i]));
  EXPECT_EQ(std::wstring_view(argv[0]), program.native());
  ::LocalFree(argv);
  EXPECT_THAT(read, ElementsAreArray(kAwkwardArguments));
  const std::string text = win32::system_error_text(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');  // FormatMessageW's line end is gone
}

TEST(Win32ProcessRunner, ReportsTheExitCodeAndEachLineOfBothStreams) {
  Captured captured;
  const auto outcome = run_process(child({"lines"}, &captured));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->end, End::exited);
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_THAT(captured.out, ElementsAre("one", "two", "three", "four", "last"));
  EXPECT_THAT(captured.err, ElementsAre("oops"));
  EXPECT_EQ(captured.out_bytes, "one\r\ntwo\n\nthree\rfour\nlast");
  EXPECT_EQ(captured.err_bytes, "oops\r\n");
}

TEST(Win32ProcessRunner, ArgumentsReachTheProgramExactly) {
  Captured captured;
  std::vector<std::string> args{"print-args"};
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  const auto outcome = run_process(child(args, &captured));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->succeeded()) << "the C runtime and CommandLineToArgvW disagree";
  std::vector<std::string> expected;
  for (const auto& arg : kAwkwardArguments) {
    std::string framed = "<";
    for (const char c : arg) framed += c == '%' ? "%25" : c == '\n' ? "%0A" : std::string(1, c);
    expected.push_back(framed + ">");
  }
  EXPECT_THAT(captured.out, ElementsAreArray(expected));
}

TEST(Win32ProcessRunner, OutputKeepsASlowProgramAliveWhileSilenceEndsAHangingOne) {
  Captured captured;
  auto slow = child({"tick", "5", "150"}, &captured);
  slow.idle_timeout = 600ms;  // longer than each pause, shorter than the whole run
  const auto finished = run_process(slow);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_TRUE(finished->succeeded());
  EXPECT_EQ(captured.out.size(), 5u);

  auto hanging = child({"tick", "1", "60000"});
  hanging.idle_timeout = 300ms;
  const auto idle = run_process(hanging);
  ASSERT_TRUE(idle.has_value()) << idle.error();
  EXPECT_EQ(idle->end, End::idle_timeout);

  // Output never stops, the cap still holds; the idle deadline is far beyond it, so a busy
  // machine's pause between two lines cannot end the run first.
  auto chatty = child({"tick", "1000000", "20"});
  chatty.idle_timeout = 5s;
  chatty.overall_timeout = 500ms;
  const auto capped = run_process(chatty);
  ASSERT_TRUE(capped.has_value()) << capped.error();
  EXPECT_EQ(capped->end, End::overall_timeout);
}

TEST(Win32ProcessRunner, AStopEndsTheProgramAndTheProgramsItStarted) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  std::stop_source stop;
  auto run = std::async(std::launch::async,
                        [&] { return run_process(child({"spawn-grandchild", pid_file.string()}), stop.get_token()); });
  const DWORD pid = wait_for_pid(pid_file, run);
  ASSERT_NE(pid, 0u) << "the child ended before it started the grandchild";
  const Watched grandchild(pid);
  ASSERT_TRUE(grandchild.running());
  stop.request_stop();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  const auto outcome = run.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->end, End::cancelled);
  EXPECT_TRUE(grandchild.ends());
}

// The pipe stays open as long as the grandchild lives; the run ends with the program anyway, and
// what the program left behind goes on, as after any run that ended by itself.
TEST(Win32ProcessRunner, AnExitIsNoticedAlthoughAGrandchildHoldsTheOutput) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  Captured captured;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_process(child({"hold-output", pid_file.string()}, &captured));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the grandchild sleeps for 60
  EXPECT_THAT(captured.out, ElementsAre("bye"));
  const Watched grandchild(static_cast<DWORD>(std::stoul(test::read_file(pid_file))));
  EXPECT_TRUE(grandchild.running());
}

TEST(Win32ProcessRunner, AProgramThatCannotStartIsAnError) {
  test::TempDir dir;
  std::ofstream(dir.path() / "setup.bat") << "@echo off\r\necho started\r\n";
  const struct {
    std::filesystem::path program;
    std::string says;
  } cases[] = {
      {L"C:\\nonexistent\\7zz.exe", "C:\\nonexistent\\7zz.exe"},
      {L"morvik-no-such-program", "morvik-no-such-program"},
      {dir.path() / "setup.bat", "batch"},
      {dir.path() / "setup.bat. ", "batch"},  // what Windows opens is setup.bat all the same
      {L"C:\\Games\\a\" \"b.exe", "a\" \"b.exe"},
  };
  for (const auto& [program, says] : cases) {
    const auto outcome = run_process({.program = program, .args = {"&&", "echo", "pwned"}});
    ASSERT_FALSE(outcome.has_value()) << program;
    EXPECT_THAT(outcome.error(), HasSubstr(says));
  }
  // A name with '=' would set another variable than the one asked for.
  auto smuggled = child({"env", "PATH"});
  smuggled.env = {{"MORVIK_X=PATH", "C:\\evil"}};
  const auto refused = run_process(smuggled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("MORVIK_X"));
}

// A handle another part of the launcher made inheritable (or another run's pipe) must not reach the
// program: one that goes on to outlive us would hold it.
TEST(Win32ProcessRunner, TheProgramInheritsNoOtherHandleOfTheLaunchers) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Captured captured;
  const auto outcome =
      run_process(child({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))}, &captured));
  ::CloseHandle(event);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_THAT(captured.out, ElementsAre("not inherited"));
}

TEST(Win32ProcessRunner, ExtraVariablesAndTheWorkingFolderArrive) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MORVIK_CASE", L"the launcher's"));
  Captured env;
  auto request = child({"env", "MORVIK_CASE", "MORVIK_PROBE", "SystemRoot"}, &env);
  // Names differ only in case: one variable, the request's.
  request.env = {{"morvik_case", "the request's"}, {"MORVIK_PROBE", "probe value \xC3\xA4"}};
  const auto outcome = run_process(request);
  ::SetEnvironmentVariableW(L"MORVIK_CASE", nullptr);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(env.out.size(), 3u);
  EXPECT_EQ(env.out[0], "morvik_case=the request's");
  EXPECT_EQ(env.out[1], "MORVIK_PROBE=probe value \xC3\xA4");
  EXPECT_THAT(env.out[2], StartsWith("SystemRoot="));  // the launcher's own are passed on

  test::TempDir dir;
  const auto folder = dir.path() / L"Mod Organizer \u00e4";
  std::filesystem::create_directories(folder);
  Captured cwd;
  auto in_folder = child({"cwd"}, &cwd);
  in_folder.working_dir = folder;
  const auto moved = run_process(in_folder);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_THAT(cwd.out, ElementsAre(win32::narrow(folder.native())));
}

}  // namespace
}  // namespace morvik
