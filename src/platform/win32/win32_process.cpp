#include <windows.h>

#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {

std::expected<std::filesystem::path, std::string> own_executable() {
  // MAX_PATH is no limit where long paths are enabled; the call truncates without saying so
  // except through the length and ERROR_INSUFFICIENT_BUFFER.
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(win32::system_error_text(::GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(win32::system_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

// The program is to outlive the launcher (the updater's installer replaces it, MO2 runs the game),
// so it leaves the launcher's job when that job allows it: a launcher started from a tool that
// keeps its processes in a job with KILL_ON_JOB_CLOSE would otherwise take the game down on exit.
// It inherits no handle of ours. CREATE_NO_WINDOW rather than DETACHED_PROCESS: a console program
// (the SKSE loader is one) gets a console of its own that nobody sees, so its writes do not fail
// and what it starts does not open console windows.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& working_dir) {
  auto application = win32::resolve_program(program);
  if (!application) return std::unexpected(application.error());
  std::wstring line = win32::command_line(*application, args);
  std::wstring folder;
  if (!working_dir.empty()) {
    std::error_code ec;
    folder = std::filesystem::absolute(working_dir, ec).native();
    if (ec) folder = working_dir.native();
  }
  const auto create = [&](DWORD flags, PROCESS_INFORMATION& started) {
    STARTUPINFOW info{};
    info.cb = sizeof info;
    return ::CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                            folder.empty() ? nullptr : folder.c_str(), &info, &started) != 0;
  };
  PROCESS_INFORMATION started{};
  bool ok = create(CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, started);
  // ERROR_ACCESS_DENIED is what a job without JOB_OBJECT_LIMIT_BREAKAWAY_OK answers.
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) ok = create(CREATE_NO_WINDOW, started);
  if (!ok) return std::unexpected(win32::narrow(program.native()) + ": " + win32::system_error_text(::GetLastError()));
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return {};
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

// A Windows program needs nothing in front of it here; MORVIK_EXE_RUNNER is for Linux (Wine).
ExeInvocation exe_invocation(const Environment& /*env*/, const std::filesystem::path& exe,
                             std::vector<std::string> args) {
  return ExeInvocation{exe, std::move(args)};
}

}  // namespace morvik
