#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace morvik {

class App;
class Dispatcher;

// graphics_load, graphics_save, graphics_save_fov, hotkeys_load, hotkeys_save, game_hotkeys_load
// and game_hotkeys_save: the settings page's editors of the MO2 profile's INIs, the client's hotkeys
// and the game's control map.
void register_editor_commands(Dispatcher& dispatcher);

// Stores the field of view and writes it into the profile's INIs (when the profile exists).
[[nodiscard]] std::expected<void, std::string> save_fov(App& app, int fov);

// Takes over a field of view the player changed inside the game, unless the launcher's own choice
// changed since the client last saw it. graphics_load runs it first; it is meant for the end of a
// game session too.
void adopt_ingame_fov(App& app);

// The client's settings file's object with the hotkeys still waiting for the game to end put over
// it (an empty object when the file is missing or not a JSON object).
[[nodiscard]] nlohmann::json client_hotkey_state(App& app);

// Writes game hotkeys chosen while the game ran into the game's control map (nothing while the
// game still runs). The game hotkey editor runs it on every load and save; it is meant for the
// launch and the end of a game session too.
void apply_pending_game_hotkeys(App& app);

}  // namespace morvik
