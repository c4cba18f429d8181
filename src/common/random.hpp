#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// `bytes` bytes from the system's cryptographically secure generator, as lower-case hexadecimal;
// nothing when the generator fails (never a weaker fallback).
[[nodiscard]] std::optional<std::string> secure_random_hex(std::size_t bytes);

// `bytes` raw bytes from the same generator; nothing when it fails.
[[nodiscard]] std::optional<std::string> secure_random_bytes(std::size_t bytes);

// Base64 with the URL-safe alphabet (RFC 4648 §5) and no padding.
[[nodiscard]] std::string base64url(std::string_view bytes);
// Standard Base64 (RFC 4648 §4) with padding.
[[nodiscard]] std::string base64(std::string_view bytes);
// Standard Base64 with padding, strictly: the length a multiple of four, "=" only at the end, no
// white space. The error is the player's text.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace morvik
