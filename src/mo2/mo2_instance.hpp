#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "mo2/seven_zip.hpp"
#include "platform/http_client.hpp"

namespace morvik {

class Environment;
class Log;

inline constexpr std::string_view kMo2Version = "2.5.2";
inline constexpr std::string_view kMo2Profile = "MorvikRP";
inline constexpr std::string_view kMo2Stamp = ".mo2-integrity.json";

// Where MO2 comes from: the pinned 2.5.2 release asset, or another archive when both
// MORVIK_MO2_ARCHIVE_URL and MORVIK_MO2_ARCHIVE_SHA256 are given (the demo world's).
struct Mo2Archive {
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;  // known for the pinned asset
  bool pinned = true;
};
[[nodiscard]] Mo2Archive mo2_archive(const Environment& env);

// The names directly in the base folder that hold the player's and the launcher's data, never
// MO2's own files (compared in lower case).
[[nodiscard]] bool is_protected_name(std::string_view first_component);

// The .exe and .dll files below the base folder outside the protected folders: their count and
// total size (metadata only).
struct Mo2Fingerprint {
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  bool operator==(const Mo2Fingerprint&) const = default;
};
[[nodiscard]] Mo2Fingerprint binaries_fingerprint(const std::filesystem::path& base);

[[nodiscard]] bool mo2_installed(const std::filesystem::path& base);
// Writes `.mo2-integrity.json` with the current fingerprint (a failure is ignored).
void write_stamp(const std::filesystem::path& base);

// What installing or repairing MO2 needs.
struct Mo2Setup {
  HttpClient& http;                   // the download client
  const Environment& env;
  std::filesystem::path base;         // the installation base folder
  std::filesystem::path private_dir;  // where the archive is downloaded (made owner-only)
  SevenZip seven_zip;
  Log& log;
  std::function<void(const std::string&)> progress;  // texts for the player
  LoopbackAccess loopback = LoopbackAccess::refused;
  std::chrono::milliseconds download_timeout{std::chrono::hours(1)};
  std::chrono::seconds stall{30};
  std::stop_token stop{};
};

// MO2 in place and matching its stamp: installs it when missing, reinstalls over another version,
// repairs changed binaries; an unstamped MO2 is trusted and stamped. The error is the player's text.
[[nodiscard]] std::expected<void, std::string> ensure_mo2(const Mo2Setup& setup);

// The forced repair: the archive is downloaded and listed, MO2's own top-level files and folders
// (those the archive lists, outside the protected names) are removed, and MO2 is unpacked again.
[[nodiscard]] std::expected<void, std::string> repair_mo2(const Mo2Setup& setup);

}  // namespace morvik
