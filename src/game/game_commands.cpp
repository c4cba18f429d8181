#include "game/game_commands.hpp"

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/install_claim.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "game/clean_masters.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"

namespace morvik {
namespace {

using nlohmann::json;

CommandResult game_detect_path(App& app, const json& /*args*/) {
  const auto found = detect_game_dir(app.registry(), app.folders());
  return json{{"path", found ? json(path_to_utf8(*found)) : json()}};
}

CommandResult game_check_path(App& app, const json& args) {
  const std::filesystem::path dir(path_from_utf8(args.at("dir").get<std::string>()));
  try {
    const auto runtime = detect_runtime(dir);
    const ClientOffered offered = runtime ? client_offered(app, *runtime) : ClientOffered::no;
    const auto checked = check_game_dir(dir, offered, app.state().game_exe_digests, app.state().file_digests);
    return json{{"warning", checked ? json() : json(checked.error())}};
  } catch (const std::exception& e) {  // a check that breaks down gives no warning, as before
    app.log().write(std::string("[detect] game folder check failed: ") + e.what());
    return json{{"warning", nullptr}};
  }
}

CommandResult api_modlist(App& app, const json& /*args*/) {
  const auto runtime = detect_runtime(active_game_dir(app));
  const std::string query = runtime ? server_query(app.settings(), *runtime) : server_query(app.settings());
  return list_answer(json_get(app.api_http(), api_url(app.env(), "/api/modlist") + query, {}, app.timeouts().request));
}

}  // namespace

ClientOffered client_offered(App& app, const std::string& runtime) {
  const std::string url = api_url(app.env(), "/api/version") + server_query(app.settings(), runtime);
  const auto reply = json_get(app.api_http(), url, {}, app.timeouts().request);
  return reply ? client_offered_in(*reply, runtime) : ClientOffered::no;
}

void auto_detect_game_path(App& app) {
  const Json saved = app.settings().get(settings_keys::kSkyrimPath);
  if (saved.is_string() && has_game_exe(path_from_utf8(saved.get<std::string>()))) return;
  const auto found = detect_game_dir(app.registry(), app.folders());
  if (!found) return;
  const std::string path = path_to_utf8(*found);
  const std::string store = detect_game_store(*found);
  bool taken = false;
  // The search reads the disk outside the settings lock; a folder the player saved meanwhile wins.
  app.settings().update([&](Json& doc) {
    const auto current = doc.find(settings_keys::kSkyrimPath);
    if ((current == doc.end() ? Json() : *current) != saved) return;
    doc[settings_keys::kSkyrimPath] = path;
    doc[settings_keys::kGameStore] = store;
    taken = true;
  });
  if (taken) app.log().write("[detect] Skyrim path auto-detected: " + path);
}

// Cleans the masters of the game folder in use, strictly; `force` first puts the player's own
// masters back into the isolated copy.
CommandResult install_masters(App& app, const json& args) {
  const auto failure = [](std::string error) { return json{{"success", false}, {"error", std::move(error)}}; };
  // Held to the end: the player's cancel and the launcher's closing end this run.
  const auto claim = claim_install(app, path_from_utf8(install_base_dir(app)));
  if (!claim) return failure(claim.error());
  const EitherStop stop(claim->stop(), app.closing());
  const auto game = target_game_dir(app, "the cleaned masters");
  if (!game) return failure(game.error());
  const auto table = master_table(app);
  if (!table) return failure(table.error());
  const json& opts = args.at("opts");
  const bool force = opts.is_object() && opts.value("force", json()) == true;
  const auto cleaned = clean_masters(app, *game, *table, {.strict = true, .use_source = force, .stop = stop.token()});
  if (!cleaned) return failure(cleaned.error());
  return json{{"success", true}, {"cleaned", cleaned->cleaned}, {"warning", cleaned->note ? json(*cleaned->note) : json()}};
}

// Whether the launcher plays from its own copy, whether that copy is ready, and where it lives.
CommandResult game_isolated_status(App& app, const json& /*args*/) {
  const json enabled = app.settings().get(settings_keys::kIsolatedGame);
  return json{{"enabled", enabled.is_boolean() && enabled.get<bool>()},
              {"ready", is_copy_ready(app)},
              {"dir", path_to_utf8(isolated_dir(app))},
              {"base", app.settings().get_string(settings_keys::kBaseDirPath)}};
}

void register_game_commands(Dispatcher& dispatcher) {
  dispatcher.add("game_isolated_status", game_isolated_status);
  dispatcher.add("install_masters", install_masters);
  dispatcher.add("game_detect_path", game_detect_path);
  dispatcher.add("game_check_path", game_check_path);
  dispatcher.add("api_modlist", api_modlist);
}

}  // namespace morvik
