#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <array>
#include <optional>
#include <unordered_map>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// A client version text: "{major}.{minor}.{patch}", then optionally "-v5.{build}", then optionally
// "-steam17104"; each number decimal (one leading "+" allowed) within 64 bits.
struct ClientVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::uint64_t> build;
  bool steam_17104 = false;
};
[[nodiscard]] std::optional<ClientVersion> parse_client_version(std::string_view text);

// Whether `candidate` is newer than `installed`: never across the 1.7.104 line, and a version
// without a build counts as the newest of its number.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view installed);

}  // namespace morvik
