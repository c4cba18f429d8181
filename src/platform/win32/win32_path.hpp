#pragma once

#include <filesystem>
#include <string>

namespace morvik::win32 {

// `path` as the wide Win32 calls want it: absolute, with backslashes, and with the "\\?\" (or
// "\\?\UNC\") prefix once it is too long for the classic limit, so game folders nested deep in a
// Steam library still open. A path that has a prefix already keeps it as it is.
[[nodiscard]] std::wstring win32_path(const std::filesystem::path& path);

}  // namespace morvik::win32
