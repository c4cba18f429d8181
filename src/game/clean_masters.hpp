#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class App;
class Environment;

// One shipped form of an official master and the patch that cleans it. Digests are the
// community's data: none when not known (cleaning a variant without a patch digest fails with "no
// checksum is known"; one without a cleaned digest is checked by size alone).
struct MasterVariant {
  std::string store;  // shown in messages: "GOG", "Steam", "Shared"
  std::string patch;  // the VCDIFF file's name
  std::optional<std::string> patch_sha256;
  std::uint64_t original_size = 0;
  std::uint64_t cleaned_size = 0;
  std::optional<std::string> cleaned_sha256;
};

struct MasterRow {
  std::string master;  // the file name in Data
  std::vector<MasterVariant> variants;
};

using MasterTable = std::vector<MasterRow>;

// Reads a master table ({"masters": [{"master", "variants": [...]}]}); the error names the fault.
[[nodiscard]] std::expected<MasterTable, std::string> parse_master_table(std::string_view json);

// The table shipped with the launcher (resources/cleaned-masters/masters.json).
[[nodiscard]] const MasterTable& shipped_master_table();

// The table in use: the file MORVIK_MASTERS_TABLE names (the demo world's, logged) or the shipped
// one. A named file that cannot be read is an error, never a silent fallback.
[[nodiscard]] std::expected<MasterTable, std::string> master_table(App& app);

struct CleanMastersOptions {
  bool strict = false;      // the first master that cannot be cleaned ends the step
  bool use_source = false;  // put the player's own masters back into the isolated copy first
  std::stop_token stop{};
};

struct CleanMastersResult {
  int cleaned = 0;
  std::optional<std::string> note;  // masters left as shipped, and why
};

inline constexpr std::string_view kPatchedSuffix = ".morvik-kveld-tmp";

// Patches the masters of `game` to their cleaned versions with xdelta3 (nothing for a Steam
// 1.7.104 build). A master is replaced only by a verified output, in one rename. Strict: the
// first failure is the error; lenient: failures are logged and named in the note.
[[nodiscard]] std::expected<CleanMastersResult, std::string> clean_masters(App& app, const std::filesystem::path& game,
                                                                           const MasterTable& table,
                                                                           const CleanMastersOptions& options);

// At least one master of the table is in Data, and each one there has a cleaned size (sizes only).
[[nodiscard]] bool masters_cleaned(const std::filesystem::path& game, const MasterTable& table);

// xdelta3 from the resource folder (xdelta/xdelta3, then xdelta3), else from PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_xdelta3(const std::filesystem::path& resource_dir,
                                                                const Environment& env);

}  // namespace morvik
