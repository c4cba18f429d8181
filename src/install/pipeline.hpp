#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "install/run_support.hpp"

namespace morvik {

class App;
class InstallClaim;
class Dispatcher;

// How a run was asked for: `force` (the mod list repair) reinstalls every mod; a background
// version makes it the automatic update, which never waits for the player.
struct InstallOptions {
  bool force = false;
  std::optional<std::string> background_version;
};

// One install run, from the process check to the result. A result with `success` false is a
// deferral (the run left everything as it was); the error is the text that ended the run.
// `claim` holds the install and the base folder's lock; a run that makes the game copy and so
// moves to another base folder locks that one too.
[[nodiscard]] std::expected<InstallResult, std::string> run_install(App& app, const InstallOptions& options,
                                                                    std::stop_token cancel, InstallClaim* claim);

// What install_status answers: {skse, masters, modlist, runtime, filesVersion}, and `lastRun` (the
// last run's outcome with the time of each step) once a run has ended.
[[nodiscard]] nlohmann::json install_status(App& app);

// install_start, install_cancel, files_update_check, install_status.
void register_pipeline_commands(Dispatcher& dispatcher);

}  // namespace morvik
