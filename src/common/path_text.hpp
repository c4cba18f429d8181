#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvik {

// Paths to and from UTF-8 text, the launcher's text everywhere. On Windows a path holds UTF-16,
// and the standard library turns narrow strings into paths (and back) through the C locale, not
// as UTF-8: a player named "Łukasz" would get a folder that does not exist. Text that becomes a
// path, or a path that becomes text (settings, replies, logs), goes through these. On Linux both
// are plain copies.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);
// The same with '/' between the parts on every system, as in the manifests and the MO2 files.
[[nodiscard]] std::string path_to_generic_utf8(const std::filesystem::path& path);

// std::fopen for a path, whatever its characters.
[[nodiscard]] std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

}  // namespace morvik
