#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// A size as the player reads it: "1.5 GB" from a gigabyte on, whole (rounded up) "12 MB", "40 KB"
// or "10 B" below.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// The bytes free on the file system holding `folder` (or the nearest folder above it that
// exists); nothing when the system cannot tell.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// Whether a write into `folder` that failed with `error` (the system's or a program's text) failed
// because the disk is full: the text says so, or the file system has next to nothing free.
[[nodiscard]] bool disk_full(const std::filesystem::path& folder, std::string_view error);

// The player's text for a full disk: which folder, how much is needed when known, what to do.
[[nodiscard]] std::string disk_full_text(const std::filesystem::path& folder, std::optional<std::uint64_t> needed = {});

}  // namespace morvik
