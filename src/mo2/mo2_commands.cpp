#include "mo2/mo2_commands.hpp"

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/install_claim.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "game/process_tests.hpp"
#include "mo2/instance_config.hpp"
#include "mo2/mo2_instance.hpp"
#include "mo2/nxm_handler.hpp"
#include "platform/process.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

CommandResult install_mo2_only(App& app, const Json& args) {
  const fs::path base = path_from_utf8(install_base_dir(app));
  // Held to the end: the player's cancel and the launcher's closing end this run.
  const auto claim = claim_install(app, base);
  if (!claim) return failure(claim.error());
  const EitherStop stop(claim->stop(), app.closing());
  const Json skyrim = app.settings().get(settings_keys::kSkyrimPath);
  // Either way round: a base inside the game folder, or a game folder inside the base that a
  // repair could sweep.
  if (skyrim.is_string() && !skyrim.get_ref<const std::string&>().empty() && paths_overlap(base, path_from_utf8(skyrim.get<std::string>()))) {
    return failure("Miejsce instalacji znajduje się w folderze Skyrima. Przed naprawą MO2 wybierz inne miejsce w ustawieniach.");
  }
  if (process_may_run(app, kModOrganizerImage)) return failure("Mod Organizer 2 działa. Zamknij go przed naprawą.");
  const auto setup = mo2_setup(
      app, base,
      [&app](const std::string& text) {
        app.emit("install:progress", Json{{"phase", "download"}, {"file", text}, {"index", 0}, {"total", 0}});
      },
      stop.token());
  if (!setup) return failure(setup.error());
  const Json& opts = args.at("opts");
  const bool force = opts.is_object() && opts.value("force", Json()) == true;
  if (auto done = force ? repair_mo2(*setup) : ensure_mo2(*setup); !done) return failure(done.error());

  // The instance is set up for the game folder in use; without a game (or before the isolated
  // copy is ready) MO2 itself is in place and that is success.
  const bool waiting_for_copy = app.settings().get(settings_keys::kIsolatedGame) == true && !is_copy_ready(app);
  const fs::path game = waiting_for_copy ? fs::path() : active_game_dir(app);
  std::error_code ec;
  if (!game.empty() && fs::is_regular_file(game / "SkyrimSE.exe", ec)) {
    configure_instance(base, game, detect_game_store(game), server_load_order(app), app.log());
    register_nxm_handler(base, app.env(), app.log());
    apply_game_defaults(app, game);
  }
  return Json{{"success", true}};
}

CommandResult mo2_status(App& app, const Json& /*args*/) {
  const fs::path base = path_from_utf8(install_base_dir(app));
  std::size_t mods = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base / "mods", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored)) ++mods;
  }
  return Json{{"installed", mo2_installed(base)}, {"version", kMo2Version}, {"root", path_to_utf8(base)}, {"modCount", mods}};
}

CommandResult mo2_open(App& app, const Json& /*args*/) {
  const fs::path base = path_from_utf8(install_base_dir(app));
  if (!mo2_installed(base)) return failure("MO2 is not installed.");
  // MO2 would read, and could write, the mods and profile the run is changing.
  if (install_in_progress(app, base)) return failure("Instalacja już trwa. Otwórz MO2 po jej zakończeniu.");
  const auto run = exe_invocation(app.env(), base / "ModOrganizer.exe", {"-p", std::string(kMo2Profile)});
  if (auto started = start_detached(run.program, run.args, base); !started) return failure(started.error());
  return Json{{"success", true}};
}

}  // namespace

std::expected<Mo2Setup, std::string> mo2_setup(App& app, const fs::path& base,
                                               std::function<void(const std::string&)> progress,
                                               std::stop_token stop) {
  const auto seven_zip = find_seven_zip(resource_folder(app), app.env());
  if (!seven_zip) return std::unexpected(seven_zip_missing());
  return Mo2Setup{.http = app.download_http(),
                  .env = app.env(),
                  .base = base,
                  .private_dir = app.data_dir() / "mo2-download",
                  .seven_zip = SevenZip{.program = *seven_zip, .stop = stop},
                  .log = app.log(),
                  .progress = std::move(progress),
                  .loopback = download_loopback_access(app.env()),
                  .download_timeout = app.timeouts().download,
                  .stall = app.timeouts().stall,
                  .stop = stop};
}

std::optional<std::vector<std::string>> server_load_order(App& app) {
  const auto reply = json_get(app.api_http(), api_url(app.env(), "/api/serverinfo") + server_query(app.settings()), {},
                              app.timeouts().request);
  if (!reply || !reply->is_object() || !reply->contains("loadOrder") || !(*reply)["loadOrder"].is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : (*reply)["loadOrder"]) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

void register_mo2_commands(Dispatcher& dispatcher) {
  dispatcher.add("install_mo2_only", install_mo2_only);
  dispatcher.add("mo2_status", mo2_status);
  dispatcher.add("mo2_open", mo2_open);
}

}  // namespace morvik
