#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> sha256_file(const std::filesystem::path& file);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// SHA-1 names cache files after their address; it is not used for anything that must resist forgery.
[[nodiscard]] std::string sha1_hex(std::string_view bytes);

// Digests compare without regard to letter case.
[[nodiscard]] bool same_digest(std::string_view a, std::string_view b);

}  // namespace morvik
