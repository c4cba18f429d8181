#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "install/run_context.hpp"
#include "install/staging.hpp"

namespace morvik {

// One mod into its MO2 folder: staged in `.b/{n}` and swapped in whole (or, for the client's files
// when only the script changed, that script and meta.ini replaced in place).
[[nodiscard]] std::expected<void, std::string> install_mod_mo2(const nlohmann::ordered_json& mod, const RunContext& run,
                                                               const StageContext& context);

// After a run: the MO2 profile's mod list, plugin lists and INI texts (or, in direct mode, the
// files of mods that left the pack removed), stale managed folders removed, and the installed root
// hash, root file list and client version saved. The error is the player's text: a mod list or a
// plugin list that could not be written leaves a profile that does not match what was installed.
[[nodiscard]] std::expected<void, std::string> finish_profile(const RunContext& run, const StageContext& context);

}  // namespace morvik
