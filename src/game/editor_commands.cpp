#include "game/editor_commands.hpp"

#include <cmath>
#include <mutex>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "game/client_settings.hpp"
#include "game/game_folders.hpp"
#include "game/process_tests.hpp"
#include "game_settings/control_map.hpp"
#include "game_settings/graphics.hpp"
#include "game_settings/ini_file.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kRejectedFov = "Pole widzenia musi być liczbą od 60 do 140.";
constexpr std::string_view kNoGameFolder = "Skyrim path is not configured yet";

std::optional<IniModel> read_profile_ini(App& app, std::string_view name) {
  return ini_read(profile_dir(app) / path_from_utf8(name));
}

int current_fov(App& app) { return fov_in_use(app.settings().get(settings_keys::kFov), profile_dir(app)); }

// A whole file replaced in one step, its folder made first; the error is the system's text.
std::expected<void, std::string> write_whole(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_file_whole(target, bytes, FileAccess::keep_existing);
}

// ---------------------------------------------------------------------------------------------
// Graphics and field of view

CommandResult graphics_load(App& app, const Json& /*args*/) {
  adopt_ingame_fov(app);
  const auto prefs = read_profile_ini(app, "skyrimprefs.ini");
  const auto skyrim = read_profile_ini(app, "skyrim.ini");
  Json g = read_graphics(prefs.value_or(IniModel{}), skyrim.value_or(IniModel{}));
  g["fov"] = current_fov(app);
  g["exists"] = path_exists(profile_dir(app) / "skyrimprefs.ini");
  g["ok"] = true;
  return g;
}

Json failed(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

// The editors' writes of the profile INIs and the control map run on the UI thread, the end of a
// game session's (a field of view taken over, hotkeys that waited) on a worker: each holds this
// from reading a file to writing it back, so neither writes over what the other just saved.
// Recursive, as a save may run another (the field of view inside the graphics save).
struct GameEditorWrites {
  std::recursive_mutex mutex;
};

CommandResult graphics_save(App& app, const Json& args) {
  const std::scoped_lock lock(app.service<GameEditorWrites>().mutex);
  const Json& g = args.at("g");
  // Everything is checked before anything is written: a bad field of view leaves the INIs alone.
  std::optional<int> fov;
  if (const auto it = g.find("fov"); it != g.end() && !it->is_null()) {
    fov = check_fov(*it);
    if (!fov) return failed(std::string(kRejectedFov));
  }
  const auto changes = graphics_changes(g);
  if (!changes) return failed(changes.error());
  std::optional<std::string> first_error;
  if (auto written = ini_write(profile_dir(app) / "skyrimprefs.ini", *changes); !written) {
    app.log().write("[graphics] could not save the graphics settings: " + written.error());
    first_error = written.error();
  }
  // The field of view is kept even when the other settings could not be written.
  if (fov) {
    if (auto saved = save_fov(app, *fov); !saved && !first_error) first_error = saved.error();
  }
  if (first_error) return failed(*first_error);
  return Json{{"ok", true}};
}

CommandResult graphics_save_fov(App& app, const Json& args) {
  const auto fov = check_fov(args.at("v"));
  if (!fov) return failed(std::string(kRejectedFov));
  if (auto saved = save_fov(app, *fov); !saved) return failed(saved.error());
  return Json{{"ok", true}};
}

// ---------------------------------------------------------------------------------------------
// The client's hotkeys

std::optional<fs::path> client_settings_path(App& app) {
  const fs::path game = active_game_dir(app);
  if (game.empty()) return std::nullopt;
  return client_settings_file(game);
}

Json path_text(const std::optional<fs::path>& path) { return path ? Json(path_to_utf8(*path)) : Json(); }

std::optional<long long> whole(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float() && std::isfinite(value.get<double>()) && value.get<double>() == std::floor(value.get<double>()) &&
      std::fabs(value.get<double>()) < 1e15) {
    return static_cast<long long>(value.get<double>());
  }
  return std::nullopt;
}

CommandResult hotkeys_load(App& app, const Json& /*args*/) {
  const auto path = client_settings_path(app);
  const Json state = client_hotkey_state(app);
  Json answer{{"ok", true}, {"path", path_text(path)}, {"exists", path && path_exists(*path)}};
  for (const auto& [member, key] : kClientHotkeys) {
    const auto it = state.find(key);
    const bool wanted = it != state.end() && (member == "chatFocus" ? it->is_array() : it->is_number());
    answer[std::string(member)] = wanted ? *it : Json();
  }
  if (answer["altInteract"] == 0) answer["altInteract"] = nullptr;
  return answer;
}

CommandResult hotkeys_save(App& app, const Json& args) {
  // Two saves close together, or a save during the install's or the launch's write of the file,
  // must neither mix their writes nor lose each other's keys.
  const std::scoped_lock lock(app.service<ClientSettingsWrites>().mutex);
  const Json& h = args.at("h");
  Json state = client_hotkey_state(app);
  if (h.is_object()) {
    if (const auto chat = h.find("chatFocus"); chat != h.end() && chat->is_array()) {
      Json codes = Json::array();
      for (const auto& code : *chat) {
        if (code.is_number()) codes.push_back(code);
      }
      state["chatFocusKeyCodes"] = std::move(codes);
    }
    for (const auto& [member, key] : kClientHotkeys) {
      if (member == "chatFocus") continue;
      const auto it = h.find(member);
      const auto code = it == h.end() ? std::nullopt : whole(*it);
      if (!code || (member == "altInteract" && *code <= 0)) continue;
      state[std::string(key)] = *code;
    }
  }
  const auto path = client_settings_path(app);
  if (game_busy(app)) {
    // The game would overwrite the file: the keys wait for it to end.
    Json pending = Json::object();
    for (const auto& [member, key] : kClientHotkeys) {
      if (state.contains(key)) pending[std::string(key)] = state[key];
    }
    app.settings().set(std::string(settings_keys::kPendingClientHotkeys), std::move(pending));
    return Json{{"ok", true}, {"path", path_text(path)}, {"deferred", true}};
  }
  if (!path) return failed(std::string(kNoGameFolder));
  if (auto written = write_whole(*path, state.dump(2)); !written) return failed(written.error());
  app.settings().remove(settings_keys::kPendingClientHotkeys);
  return Json{{"ok", true}, {"path", path_to_utf8(*path)}};
}

// ---------------------------------------------------------------------------------------------
// The game's control map

struct ControlMapFiles {
  std::optional<fs::path> override_path;  // none without a game folder
  bool override_exists = false;
  fs::path text_file;
  std::optional<std::string> text_read;  // none when the map could not be read
  std::string text;
  std::optional<fs::path> custom_path;
  std::string bytes;
  std::vector<CustomBinding> bindings;
};

ControlMapFiles read_control_map(App& app) {
  ControlMapFiles files;
  const fs::path game = active_game_dir(app);
  if (!game.empty()) {
    files.override_path = controlmap_target(game);
    files.override_exists = files.override_path && path_exists(*files.override_path);
    files.custom_path = resolve_existing(game, "ControlMap_Custom.txt");
  }
  files.text_file = files.override_exists ? *files.override_path : resource_folder(app) / "controlmap.txt";
  files.text_read = read_text_file(files.text_file);
  files.text = files.text_read.value_or("");
  if (files.custom_path) {
    files.bytes = read_text_file(*files.custom_path).value_or("");
    files.bindings = parse_custom_control_map(files.bytes);
  }
  return files;
}

// The bindings of `keys` that can be made: known events with a bindable whole-number code.
std::vector<std::pair<std::string, int>> valid_bindings(const Json& keys) {
  std::vector<std::pair<std::string, int>> valid;
  if (!keys.is_object()) return valid;
  for (const auto& [name, value] : keys.items()) {
    const auto code = whole(value);
    if (!is_game_hotkey_event(name) || !code || *code < 1 || *code > kLastMouseCode || !is_bindable_code(static_cast<int>(*code))) {
      continue;
    }
    valid.emplace_back(name, static_cast<int>(*code));
  }
  return valid;
}

// Writes the bindings into the override (always) and the custom map (when it changed).
std::expected<void, std::string> write_bindings(App& app, const std::vector<std::pair<std::string, int>>& bindings) {
  ControlMapFiles files = read_control_map(app);
  if (!files.override_path) return std::unexpected(std::string(kNoGameFolder));
  // An empty override would unbind every key of the game: without a map to edit nothing is written.
  if (!files.text_read || files.text_read->empty()) {
    return std::unexpected("Nie można odczytać mapy sterowania " + path_to_utf8(files.text_file) + ", więc nic nie zapisano.");
  }
  bool bytes_changed = false;
  for (const auto& [name, code] : bindings) bytes_changed |= bind_event(files.text, files.bytes, files.bindings, name, code);
  if (auto written = write_whole(*files.override_path, files.text); !written) return written;
  if (bytes_changed && files.custom_path) {
    if (auto written = write_whole(*files.custom_path, files.bytes); !written) return written;
  }
  return {};
}

CommandResult game_hotkeys_load(App& app, const Json& /*args*/) {
  apply_pending_game_hotkeys(app);
  const ControlMapFiles files = read_control_map(app);
  Json keys = Json::object();
  for (const auto event : kGameHotkeyEvents) {
    const auto code = read_event_code(files.text, event, files.bindings, files.bytes);
    keys[std::string(event)] = code ? Json(*code) : Json();
  }
  // Keys chosen while the game runs show as they will be written.
  for (const auto& [name, code] : valid_bindings(app.settings().get(settings_keys::kPendingGameHotkeys))) keys[name] = code;
  return Json{{"ok", true}, {"path", path_text(files.override_path)}, {"exists", files.override_exists}, {"keys", keys}};
}

CommandResult game_hotkeys_save(App& app, const Json& args) {
  const std::scoped_lock lock(app.service<GameEditorWrites>().mutex);
  const fs::path game = active_game_dir(app);
  if (game.empty()) return failed(std::string(kNoGameFolder));
  const auto target = controlmap_target(game);
  const auto bindings = valid_bindings(args.at("keys"));
  if (game_busy(app)) {
    // The running game keeps its control map and could write it back over the change: the keys
    // wait for it to end, over any that already wait.
    app.settings().update([&](Json& doc) {
      Json& pending = doc[settings_keys::kPendingGameHotkeys];
      if (!pending.is_object()) pending = Json::object();
      for (const auto& [name, code] : bindings) pending[name] = code;
    });
    return Json{{"ok", true}, {"path", path_text(target)}, {"deferred", true}};
  }
  // Keys still waiting from a game session go first; this save's keys win over them.
  auto all = valid_bindings(app.settings().get(settings_keys::kPendingGameHotkeys));
  all.insert(all.end(), bindings.begin(), bindings.end());
  if (auto written = write_bindings(app, all); !written) return failed(written.error());
  app.settings().remove(settings_keys::kPendingGameHotkeys);
  return Json{{"ok", true}, {"path", path_text(target)}};
}

}  // namespace

std::expected<void, std::string> save_fov(App& app, int fov) {
  const std::scoped_lock lock(app.service<GameEditorWrites>().mutex);
  if (fov != current_fov(app)) app.settings().set(std::string(settings_keys::kFov), fov);
  if (!path_exists(profile_dir(app) / "skyrimprefs.ini")) return {};  // no profile to edit yet
  const auto custom = read_profile_ini(app, "skyrimcustom.ini");
  if (ini_fov(custom, read_profile_ini(app, "skyrim.ini")) == fov) return {};
  const IniChanges changes{{"Display", {{"fDefaultWorldFOV", fov_ini_text(fov)}, {"fDefault1stPersonFOV", fov_ini_text(fov)}}}};
  auto written = [&]() -> std::expected<void, std::string> {
    const auto skyrim = ensure_profile_ini(app, "skyrim.ini");
    if (!skyrim) return std::unexpected(skyrim.error());
    if (auto done = ini_write(*skyrim, changes); !done) return done;
    if (custom && (ini_get(*custom, "Display", "fDefaultWorldFOV") || ini_get(*custom, "Display", "fDefault1stPersonFOV"))) {
      return ini_write(profile_dir(app) / "skyrimcustom.ini", changes);
    }
    return {};
  }();
  if (!written) app.log().write("[graphics] could not save the FOV: " + written.error());
  return written;
}

void adopt_ingame_fov(App& app) {
  const std::scoped_lock lock(app.service<GameEditorWrites>().mutex);
  // Through MO2 the client writes into MO2's overwrite folder; without MO2, into the game.
  std::vector<fs::path> candidates;
  if (app.settings().get(settings_keys::kMo2Enabled) == true) {
    if (auto at = resolve_existing(path_from_utf8(install_base_dir(app)), "overwrite/Platform/PluginsNoLoad/chat-settings-no-load.js")) {
      candidates.push_back(*at);
    }
  }
  if (const fs::path game = active_game_dir(app); !game.empty()) {
    if (auto at = resolve_existing(game, "Data/Platform/PluginsNoLoad/chat-settings-no-load.js")) candidates.push_back(*at);
  }
  std::optional<ClientFov> client;
  for (const auto& file : candidates) {
    if (const auto text = read_text_file(file)) {
      client = parse_client_fov(*text);
      break;
    }
  }
  if (!client) return;
  const int launcher = check_fov(app.settings().get(settings_keys::kFov)).value_or(0);
  if (client->launcher != launcher) return;  // the launcher's choice changed since: it wins
  if (client->in_game == current_fov(app)) return;
  if (auto saved = save_fov(app, client->in_game); !saved) {
    app.log().write("[fov] adopt failed: " + saved.error());
  } else {
    app.log().write("[fov] adopted in-game value " + std::to_string(client->in_game));
  }
}

Json client_hotkey_state(App& app) {
  Json state = Json::object();
  if (const auto path = client_settings_path(app)) {
    if (const auto text = read_text_file(*path)) {
      Json doc = Json::parse(*text, nullptr, false);
      if (!doc.is_discarded() && doc.is_object()) state = std::move(doc);
    }
  }
  const Json pending = app.settings().get(settings_keys::kPendingClientHotkeys);
  if (pending.is_object()) {
    for (const auto& [key, value] : pending.items()) state[key] = value;
  }
  return state;
}

void apply_pending_game_hotkeys(App& app) {
  const std::scoped_lock lock(app.service<GameEditorWrites>().mutex);
  const auto pending = valid_bindings(app.settings().get(settings_keys::kPendingGameHotkeys));
  if (pending.empty() || game_busy(app)) return;
  if (auto written = write_bindings(app, pending); !written) {
    app.log().write("[hotkeys] could not write the waiting game hotkeys: " + written.error());
    return;
  }
  app.settings().remove(settings_keys::kPendingGameHotkeys);
  app.log().write("[hotkeys] wrote the game hotkeys chosen while the game ran");
}

void register_editor_commands(Dispatcher& dispatcher) {
  dispatcher.add("graphics_load", graphics_load);
  dispatcher.add("graphics_save", graphics_save);
  dispatcher.add("graphics_save_fov", graphics_save_fov);
  dispatcher.add("hotkeys_load", hotkeys_load);
  dispatcher.add("hotkeys_save", hotkeys_save);
  dispatcher.add("game_hotkeys_load", game_hotkeys_load);
  dispatcher.add("game_hotkeys_save", game_hotkeys_save);
}

}  // namespace morvik
