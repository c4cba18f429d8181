#pragma once

#include <nlohmann/json.hpp>

namespace morvik {

class App;

// What the Play button finally runs: refuses a second game, checks the game folder in use against
// the server, writes the client's files, asks the server for admission (waiting in its queue when
// it is full) and starts the game through SKSE, inside Mod Organizer 2 or directly. Answers
// {success:true}, {success:false, cancelled:true, error} when the player left the queue, or
// {success:false, error} with the player's text.
[[nodiscard]] nlohmann::json launch_skse(App& app);

}  // namespace morvik
