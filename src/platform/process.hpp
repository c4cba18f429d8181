#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace morvik {

class Environment;

// The path of the launcher's own executable (/proc/self/exe on Linux); the error is the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_executable();

// Starts `program` with exactly `args` (in `working_dir` when given), without a shell and without
// waiting for it; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              const std::filesystem::path& working_dir = {});

// How a Windows program (.exe) is started here: directly, or behind the prefix that
// MORVIK_EXE_RUNNER names (e.g. "wine"), which then gets the program as its first argument.
struct ExeInvocation {
  std::filesystem::path program;
  std::vector<std::string> args;
};
[[nodiscard]] ExeInvocation exe_invocation(const Environment& env, const std::filesystem::path& exe,
                                           std::vector<std::string> args);

// This process's own id.
[[nodiscard]] long current_process_id();

}  // namespace morvik
