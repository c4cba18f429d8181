#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "install/run_context.hpp"

namespace morvik {

class App;
class InstallClaim;

// How a run was asked for: `force` (the mod list repair) reinstalls every mod; a background
// version makes it the automatic update, which never waits for the player.
struct InstallOptions {
  bool force = false;
  std::optional<std::string> background_version;
};

// How a step, and so the run, ended when it did not go on.
enum class InstallErrorKind {
  failed,     // the text says what went wrong
  cancelled,  // the player's cancel (or the launcher's closing)
  deferred,   // put off: everything was left as it was, and the launcher tries again later
};
struct InstallError {
  InstallErrorKind kind = InstallErrorKind::failed;
  std::string text;
};

// A step that went on: `run_complete` when it found nothing more to do (the run ends there, done).
struct StepEnd {
  bool run_complete = false;
};

// One install run: its steps in order (process check, game copy, plan, versions, vanilla repair,
// MO2 preparation, Creations and masters, client files, verification, acquisition and staging,
// mesh patches, SKSE, profile, clean-up). A put-off run gives a result with `success` false;
// a failed or cancelled one gives the error. `claim` holds the install and the base folder's lock;
// a run that makes the game copy and so moves to another base folder locks that one too.
[[nodiscard]] std::expected<InstallResult, InstallError> run_install(App& app, const InstallOptions& options,
                                                                     std::stop_token cancel, InstallClaim* claim);

// The last run's report (install_status's `lastRun`) and the steps of the running or last run.
struct InstallReport {
  std::mutex mutex;
  nlohmann::json last = nullptr;
  nlohmann::json steps = nlohmann::json::array();
};

// What install_status answers: {skse, masters, modlist, runtime, filesVersion}, and `lastRun` (the
// last run's outcome with the time of each step) once a run has ended.
[[nodiscard]] nlohmann::json install_status(App& app);

// The server's client version for a runtime ("/api/version"): only a non-empty `client` whose
// `runtime` is the one asked for.
[[nodiscard]] std::optional<std::string> server_client_version(App& app, const std::optional<std::string>& runtime,
                                                               std::stop_token stop = {});

// The client the server publishes for Steam 1.7.104 when the launcher's copy must be made (again)
// before the run: the player's game is that build and the copy is not.
[[nodiscard]] std::optional<std::string> copy_switch_client(App& app, const std::filesystem::path& game);

}  // namespace morvik
