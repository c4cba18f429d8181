#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvik {

// Game and mod files are named without regard to letter case (the game was made for Windows);
// on a case-sensitive file system "data\skyrim.esm" has to find "Data/Skyrim.esm". `relative` is
// split on "/" and "\"; each segment takes the entry of its folder whose name matches exactly,
// else the one that matches without regard to case (the first in byte order when several do).
// Empty and "." segments are skipped; a ".." segment finds nothing.

// The existing file or folder, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> resolve_existing(const std::filesystem::path& base,
                                                                    std::string_view relative);

// Where to read or create the entry: the longest existing prefix as it is spelled on disk, then
// the remaining segments as given. Nothing only for a ".." segment.
[[nodiscard]] std::optional<std::filesystem::path> resolve_for_write(const std::filesystem::path& base,
                                                                     std::string_view relative);

}  // namespace morvik
