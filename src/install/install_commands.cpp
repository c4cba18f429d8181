#include "install/install_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/install_claim.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_view.hpp"
#include "common/path_text.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "game/process_tests.hpp"
#include "install/client_files.hpp"
#include "install/client_version.hpp"
#include "install/install_run.hpp"
#include "install/isolated_install.hpp"
#include "install/skse_install.hpp"
#include "mo2/skse.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

CommandResult game_create_isolated(App& app, const Json& args) {
  const Json& opts = args.at("opts");
  const bool force = opts.is_object() && opts.value("force", Json()) == true;
  std::optional<std::string> requested;
  if (const auto at = args.find("baseDir"); at != args.end() && at->is_string()) requested = at->get<std::string>();
  // Held to the end: the player's cancel and the launcher's closing end this run.
  const fs::path base = isolated_copy_base(app, requested);
  auto claim = base.is_absolute() ? claim_install(app, base) : claim_install(app, path_from_utf8(install_base_dir(app)));
  if (!claim) return Json{{"success", false}, {"error", claim.error()}};
  const EitherStop stop(claim->stop(), app.closing());
  const auto made = create_isolated_copy(
      app, requested, force, [&app](const std::string& line) { app.emit("isolated:progress", Json(line)); },
      stop.token());
  if (!made) return Json{{"success", false}, {"error", made.error()}};
  return Json{{"success", true}, {"dir", path_to_utf8(*made)}};
}

CommandResult install_skse(App& app, const Json& args) {
  const auto failure = [](std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; };
  // Held to the end: the player's cancel and the launcher's closing end this run.
  const auto claim = claim_install(app, path_from_utf8(install_base_dir(app)));
  if (!claim) return failure(claim.error());
  const EitherStop run(claim->stop(), app.closing());
  const auto target = target_game_dir(app, "SKSE");
  if (!target) return failure(target.error());
  const std::filesystem::path game = *target;
  const Json& opts = args.at("opts");
  if (opts.is_object() && opts.value("force", Json()) == true) {
    const auto table = skse_table(app);
    if (!table) return failure(table.error());
    const auto build = select_build(game, *table);
    if (!build) return failure(build.error());
    std::error_code ignored;  // a cached archive that cannot go is checked by its digest anyway
    std::filesystem::remove(path_from_utf8(install_base_dir(app)) / "downloads" / path_from_utf8(build->archive),
                            ignored);
    app.settings().set(std::string(settings_keys::kInstalledRootHash), "");
  }
  const bool mo2 = SettingsView(app.settings()).mo2_enabled();
  if (auto installed = install_skse_into(app, game, mo2, run.token()); !installed) return failure(installed.error());
  return Json{{"success", true}};
}

// The Play button's install: accepted at once, its outcome sent as install:complete.
CommandResult install_start(App& app, const Json& args) {
  const Json& mode = args.at("mode");
  const Json& opts = args.at("opts");
  InstallOptions options;
  options.force = mode == "modlist" && opts.is_object() && opts.value("force", Json()) == true;
  if (opts.is_object() && opts.contains("backgroundVersion") && opts["backgroundVersion"].is_string()) {
    options.background_version = opts["backgroundVersion"].get<std::string>();
  }
  constexpr std::string_view kRunBusy = "An install is already running - wait for it to finish.";
  auto claimed = claim_install(app, path_from_utf8(install_base_dir(app)), kRunBusy);
  if (!claimed) {
    if (claimed.error() == kRunBusy) {
      emit_install_log(app, "mods", "Instalacja już trwa. Najpierw naciśnij Anuluj, aby ją zatrzymać.", 0);
    }
    app.emit("install:complete", Json{{"success", false}, {"error", claimed.error()}});
    return Json();
  }
  auto claim = std::make_shared<InstallClaim>(std::move(*claimed));
  const std::stop_token cancel = claim->stop();
  app.workers().submit([&app, options, cancel, claim] {
    const EitherStop stop(cancel, app.closing());
    std::expected<InstallResult, InstallError> outcome = std::unexpected(InstallError{});
    try {
      outcome = run_install(app, options, stop.token(), claim.get());
    } catch (const std::exception& error) {
      outcome = std::unexpected(InstallError{InstallErrorKind::failed, std::string("Instalacja przerwana: ") + error.what()});
    } catch (...) {
      outcome = std::unexpected(InstallError{InstallErrorKind::failed, "Instalacja przerwana: nieznany błąd"});
    }
    Json answer;
    try {
      if (outcome) {
        if (outcome->success) app.settings().set(std::string(settings_keys::kModpackState), "ready");
        answer = install_result_json(*outcome);
        if (!outcome->success && !answer.contains("deferred")) answer["deferred"] = false;
      } else {
        const std::string& text = outcome.error().text;
        app.log().write("[install] ABORT: " + text);
        app.settings().set(std::string(settings_keys::kModpackState), "failed");
        answer = Json{{"success", false}, {"error", text}};
      }
      {
        InstallReport& report = app.service<InstallReport>();
        const std::scoped_lock lock(report.mutex);
        report.last = Json{{"result", answer}, {"steps", report.steps}, {"finishedAt", app.clock().now_ms()}};
      }
    } catch (...) {
      // Whatever went wrong here, the page still hears that the run is over.
      answer = Json{{"success", false}, {"error", "Instalacja przerwana: nieznany błąd"}};
    }
    // The state is written before the flag goes, so no new run can start in between.
    claim->release();
    app.emit("install:complete", answer);
  });
  return Json();
}

CommandResult install_cancel(App& app, const Json& /*args*/) {
  (void)app.state().install.request_stop();  // nothing running: nothing to stop, and no later run hears it
  return Json();
}

CommandResult files_update_check(App& app, const Json& /*args*/) {
  const fs::path game = active_game_dir(app);
  if (const auto copy_client = copy_switch_client(app, game)) {
    return Json{{"ok", true}, {"updateAvailable", true}, {"serverVersion", *copy_client}};
  }
  const auto runtime = game.empty() ? std::nullopt : detect_runtime(game);
  const auto version = server_client_version(app, runtime);
  if (!version) return Json{{"ok", false}, {"updateAvailable", false}};
  SettingsStore& settings = app.settings();
  const bool mo2 = SettingsView(settings).mo2_enabled();
  bool installed =
      !game.empty() && client_files_present(game, mo2, runtime, path_from_utf8(install_base_dir(app)) / "mods").present;
  if (installed) {
    const auto table = skse_table(app);
    installed = table && !skse_check(game, *table);
  }
  const bool failed = SettingsView(settings).modpack_failed();
  const std::string files_version = SettingsView(settings).files_version();
  const bool automatic = installed && !failed &&
                         (!SettingsView(settings).isolated_game() || is_copy_ready(app)) &&
                         is_newer_version(*version, files_version) && !app.state().install.busy() &&
                         !check_processes_for_update(app);
  return Json{{"ok", true},
              {"updateAvailable", *version != files_version || !installed || failed},
              {"autoUpdateAvailable", automatic},
              {"serverVersion", *version}};
}

CommandResult install_status_command(App& app, const Json& /*args*/) { return install_status(app); }

}  // namespace

void register_install_commands(Dispatcher& dispatcher) {
  dispatcher.add("game_create_isolated", game_create_isolated);
  dispatcher.add("install_skse", install_skse);
  dispatcher.add("install_start", install_start);
  dispatcher.add("install_cancel", install_cancel);
  dispatcher.add("files_update_check", files_update_check);
  dispatcher.add("install_status", install_status_command);
}

}  // namespace morvik
