#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "install/run_support.hpp"
#include "mo2/folder_swap.hpp"
#include "mo2/seven_zip.hpp"

namespace morvik {

class Log;
class SettingsStore;

// Where the mods of a run go and what the staging needs besides the run itself.
struct StageContext {
  std::filesystem::path base;         // the installation base folder: staging `.b`, unpacked archives `.x`
  std::filesystem::path mods_dir;     // the MO2 instance's `mods`
  std::filesystem::path profile_dir;  // the MO2 profile's folder
  SevenZip seven_zip;
  Log& log;
  SettingsStore& settings;
  // An install:progress line with its counter.
  std::function<void(const std::string& text, std::int64_t index, std::int64_t total)> progress;
  // Numbers the staging folders of this process; the first is 1.
  std::atomic<std::uint64_t>& staging_counter;
  SwapPause pause{};  // between rename tries (tests pass their own)
};

// The staging numbers of one process.
struct StagingCounter {
  std::atomic<std::uint64_t> next{1};
};

// The direct-mode folder where game files that a mod replaced wait until the mod leaves the pack.
inline constexpr std::string_view kDirectBackupDir = "morvik-kveld-backup";
// Direct mode: the game folder's staging folder of a mod's update, and the record of the swap in
// progress (what a launcher killed midway undoes at its next start).
inline constexpr std::string_view kDirectStagingDir = "morvik-kveld-staging";
inline constexpr std::string_view kDirectSwapRecord = "morvik-kveld-swap.json";

// Places one plan file under `root` ("{root}/{to}"): a file kept from the installed copy (a hard
// link, or a copy checked by digest), inline bytes, or a file of an unpacked archive. Every write
// goes to a new file that then takes the name, so a hard-linked file at that name is replaced and
// never written through. `last_use` allows the archive's file to be moved instead of copied (no
// other install of this run needs it). The error is the player's text without the file's name.
[[nodiscard]] std::expected<void, std::string> materialize_file(
    const nlohmann::ordered_json& file, const std::filesystem::path& root,
    const std::map<std::string, std::filesystem::path>& extracted, bool last_use = false);

// The run's counts of archive uses and its list of mods to handle; unpacked archives and staging
// folders that an earlier run left are thrown away first.
void prepare_staging(RunContext& run, const StageContext& context);

// Installs every mod still to do whose archives are all available, in plan order; a mod that
// fails adds "{name} ({error})" to the run's failures and the others go on.
void install_ready_mods(RunContext& run, const StageContext& context);

// One mod into its MO2 folder: staged in `.b/{n}` and swapped in whole (or, for the client's files
// when only the script changed, that script and meta.ini replaced in place).
[[nodiscard]] std::expected<void, std::string> install_mod_mo2(const nlohmann::ordered_json& mod, const RunContext& run,
                                                               const StageContext& context);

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

// The plan's root files into the game folder itself; a failure adds to the run's failures.
void install_root_files(RunContext& run, const StageContext& context);

// Throws away every unpacked archive of the run.
void discard_extractions(RunContext& run, const StageContext& context);

// After a run: the MO2 profile's mod list, plugin lists and INI texts (or, in direct mode, the
// files of mods that left the pack removed), stale managed folders removed, and the installed root
// hash, root file list and client version saved. The error is the player's text: a mod list or a
// plugin list that could not be written leaves a profile that does not match what was installed.
[[nodiscard]] std::expected<void, std::string> finish_profile(const RunContext& run, const StageContext& context);

}  // namespace morvik
