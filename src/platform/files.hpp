#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvik {

enum class FileAccess {
  standard,    // the user's usual permissions
  owner_only,  // readable and writable by the owner alone (files holding session tokens)
};

// Writes `bytes` to `temp_path`, flushes it to disk and renames it over `target`. Either the old
// content or the new content is in place afterwards, never a mix; on failure the temporary file
// is removed. The error is a short English description for the log.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temp_path,
                                                                 std::string_view bytes,
                                                                 FileAccess access);

}  // namespace morvik
