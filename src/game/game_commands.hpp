#pragma once

#include <string>

#include "game/game_location.hpp"

namespace morvik {

class App;
class Dispatcher;

// game_detect_path, game_check_path and api_modlist (the mod list asked for the build of the
// game folder in use).
void register_game_commands(Dispatcher& dispatcher);

// When the saved game folder does not hold the game, look for one and remember what was found
// (at start-up and on every settings_load).
void auto_detect_game_path(App& app);

// Whether the selected server publishes a client for this runtime ("/api/version"); no when the
// server cannot be asked.
[[nodiscard]] ClientOffered client_offered(App& app, const std::string& runtime);

}  // namespace morvik
