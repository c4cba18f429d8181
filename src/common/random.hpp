#pragma once

#include <cstddef>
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

}  // namespace morvik
