#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class App;

// One SKSE build: which game it is for, its archive and where that comes from, and the two root
// files it puts beside the game. Digests are community data: none where not known.
struct SkseBuild {
  std::string store;    // "Steam", "GOG"
  std::string version;  // SkyrimSE.exe's file version, "1.6.1170.0"
  std::string archive;  // the 7z file name
  std::uint64_t size = 0;
  bool from_nexus = false;  // else the SKSE website
  std::uint64_t nexus_mod = 0;
  std::uint64_t nexus_file = 0;
  std::string runtime_dll;
  std::optional<std::string> archive_sha256;
  std::optional<std::string> loader_sha256;
  std::optional<std::string> runtime_dll_sha256;
};
using SkseTable = std::vector<SkseBuild>;

inline constexpr std::string_view kSkseLoader = "skse64_loader.exe";

// Reads a build table ({"builds": [...]}); the error names the fault.
[[nodiscard]] std::expected<SkseTable, std::string> parse_skse_table(std::string_view json);
// The table shipped with the launcher (resources/skse/builds.json).
[[nodiscard]] const SkseTable& shipped_skse_table();
// The table in use: the file MORVIK_SKSE_TABLE names (the demo world's, logged) or the shipped one.
[[nodiscard]] std::expected<SkseTable, std::string> skse_table(App& app);

// The build for the game folder's store and SkyrimSE.exe version, or the player's message.
[[nodiscard]] std::expected<SkseBuild, std::string> select_build(const std::filesystem::path& game, const SkseTable& table);

// Nothing when the game folder holds exactly the matching build's root files; else the first
// problem (a missing, changed or extra SKSE file, or no build at all). A root file whose digest is
// not known is checked for presence only.
[[nodiscard]] std::optional<std::string> skse_check(const std::filesystem::path& game, const SkseTable& table);

// SKSE's own names beside the game: "skse64_*.exe" and "skse64_*.dll", letter case ignored.
[[nodiscard]] bool is_skse_root_name(std::string_view name);

}  // namespace morvik
