#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "install/run_context.hpp"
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

// The run's counts of archive uses and its list of mods to handle; unpacked archives and staging
// folders that an earlier run left are thrown away first.
void prepare_staging(RunContext& run, const StageContext& context);

// Installs every mod still to do whose archives are all available, in plan order; a mod that
// fails adds "{name} ({error})" to the run's failures and the others go on.
void install_ready_mods(RunContext& run, const StageContext& context);

// The plan's root files into the game folder itself; a failure adds to the run's failures.
void install_root_files(RunContext& run, const StageContext& context);

// Throws away every unpacked archive of the run.
void discard_extractions(RunContext& run, const StageContext& context);

}  // namespace morvik
