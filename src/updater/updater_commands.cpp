#include "updater/updater_commands.hpp"

#include <chrono>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/task_kit.hpp"
#include "common/launcher_identity.hpp"
#include "platform/process.hpp"
#include "updater/self_update.hpp"

namespace morvik {
namespace {

using nlohmann::json;

// Long enough for the answer to reach the page before the launcher makes way for the installer.
constexpr auto kExitDelay = std::chrono::milliseconds(1200);

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

std::expected<json, HttpError> version_reply(App& app) {
  return json_get(app.api_http(), api_url(app.env(), "/api/version"), {}, app.timeouts().request);
}

CommandResult app_check_update(App& app, const json& /*args*/) {
  return update_check_answer(version_reply(app), kLauncherVersion, app.log());
}

CommandResult app_install_update(App& app, const json& /*args*/) {
  const UpdateDownload where{.folder = app.data_dir() / "update",
                             .timeout = app.timeouts().download,
                             .progress = [&app](const json& payload) { app.emit(kEventUpdateProgress, payload); },
                             .stall = app.timeouts().stall,
                             .loopback = download_loopback_access(app.env())};
  const auto installer = fetch_update_installer(app.download_http(), version_reply(app), where);
  if (!installer) return failure(installer.error());

  app.emit(kEventUpdateProgress, {{"phase", "install"}});
  if (auto started = start_detached(*installer, {"/S", "/R"}); !started) return failure(started.error());
  app.workers().submit([&app] {
    (void)pause_for(app.clock(), {}, kExitDelay);  // nothing stops this pause: the installer is running
    app.request_exit(0);
  });
  return json{{"ok", true}};
}

}  // namespace

void register_updater_commands(Dispatcher& dispatcher) {
  dispatcher.add("app_check_update", app_check_update);
  dispatcher.add("app_install_update", app_install_update);
}

}  // namespace morvik
