#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "install/run_context.hpp"
#include "install/staging.hpp"

namespace morvik {

class Log;

// The direct-mode folder where game files that a mod replaced wait until the mod leaves the pack.
inline constexpr std::string_view kDirectBackupDir = "morvik-kveld-backup";
// Direct mode: the game folder's staging folder of a mod's update, and the record of the swap in
// progress (what a launcher killed midway undoes at its next start).
inline constexpr std::string_view kDirectStagingDir = "morvik-kveld-staging";
inline constexpr std::string_view kDirectSwapRecord = "morvik-kveld-swap.json";

// One mod into the game's Data folder, recorded in the state file: staged whole beside the game
// first, then swapped in by renames under a swap record, so a run killed at any moment leaves the
// mod at its old version once recover_direct_swap has run (or at its new one). Game files it
// replaces are set aside first; files its previous version had and this one no longer lists are
// removed unless another mod of the pack claims them.
[[nodiscard]] std::expected<void, std::string> install_mod_direct(const nlohmann::ordered_json& mod,
                                                                  const RunContext& run, const StageContext& context);

// Direct mode, before anything else of a run: a swap that a killed launcher left midway is undone
// (or finished, when the state file names its new version), and its staging folder goes.
void recover_direct_swap(const std::filesystem::path& game, Log& log);

// Removes the half-written files ("….morvik-{hex}") that a killed run left in the game folder and,
// in direct mode, in the Data folders the plan's mods use; the count removed.
std::size_t sweep_left_temporaries(const std::filesystem::path& game, const nlohmann::ordered_json& plan, bool direct);

// Without MO2, at the end of a run: the mods the pack dropped (not among `current`) leave the game
// folder, with their files that no other mod claims, and the state file.
void forget_dropped_direct_mods(const RunContext& run, const StageContext& context, const std::set<std::string>& current);

}  // namespace morvik
