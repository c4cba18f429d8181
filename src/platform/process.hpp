#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace morvik {

// Starts `program` with exactly `args`, without a shell and without waiting for it; the error is
// the system's text.
[[nodiscard]] std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args);

// This process's own id.
[[nodiscard]] long current_process_id();

}  // namespace morvik
