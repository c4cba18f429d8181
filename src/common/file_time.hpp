#pragma once

#include <filesystem>
#include <optional>

namespace morvik {

// When `file` was last written, to the file system's full precision; nothing when it cannot be
// read. (The standard library on Windows reads whole seconds only: a file rewritten at the same
// size within one second would look unchanged to every cache keyed on it.)
[[nodiscard]] std::optional<std::filesystem::file_time_type> last_write_time_precise(const std::filesystem::path& file);

}  // namespace morvik
