#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morvik {

// `bytes` bytes from the system's cryptographically secure generator, as lower-case hexadecimal;
// nothing when the generator fails (never a weaker fallback).
[[nodiscard]] std::optional<std::string> secure_random_hex(std::size_t bytes);

}  // namespace morvik
