#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "install/run_context.hpp"
#include "mo2/skse.hpp"

namespace morvik {

class FileDigestCache;
class Log;

// What the checks of one install run read besides the run itself.
struct VerifyContext {
  std::filesystem::path mods_dir;  // the MO2 instance's `mods` (MO2 mode)
  std::filesystem::path base;      // the installation base folder (the MO2 instance)
  FileDigestCache& digests;        // file digests, cached by path, time and size
  Log& log;
  // The retained-file step's progress lines; called from the hashing workers, one at a time.
  std::function<void(const std::string&)> progress;
  // How many plan mods are checked so far, and of how many; called one at a time, from the
  // checking threads.
  std::function<void(std::size_t, std::size_t)> checked{};
};

enum class ModCheck { intact, needs_install };

// Whether the copy of one plan mod on disk is the plan's: the marker (MO2) or the state file
// (direct), the folder's size, and the digests of the files that carry code or plugins. Writes the
// reason to the log when the mod must be (re)installed.
[[nodiscard]] ModCheck verify_mod(const nlohmann::ordered_json& mod, const RunContext& run, const VerifyContext& context);

// Fills `run.install_list` (every mod with force, else those that are not intact).
void verify_mods(RunContext& run, const VerifyContext& context);

// Whether the game folder's own files and SKSE must be redone; sets `run.root` and logs it.
// `installed_root_hash` is the root hash of the last install that finished.
void check_root(RunContext& run, const VerifyContext& context, const std::string& installed_root_hash,
                const SkseTable& skse);

// For the mods to (re)install, finds the files already on disk unchanged (in their folder, or in
// the installation a Steam 1.7.104 instance sits beside) and marks them `keep` (and `copyKept`
// when they belong to the other installation), so they are carried over instead of extracted.
void plan_retained_files(RunContext& run, const VerifyContext& context);

// Logs each archive that only unchanged files came from, which the run therefore skips.
void log_skipped_archives(const RunContext& run, Log& log);

// Whether a plan path is checked by digest (code, plugins, scripts) or left out of every check
// (logs, a crash helper's symbols).
[[nodiscard]] bool is_digest_compared(std::string_view path);
[[nodiscard]] bool is_ignored_file(std::string_view path);

}  // namespace morvik
