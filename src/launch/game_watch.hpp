#pragma once

#include <cstdint>
#include <string>

namespace morvik {

class App;

// Whether the game or its loader runs, as the page asks every few seconds. Finding it forgets the
// last start (the process list speaks for it from now on) and starts the game watch unless one
// runs; finding it gone after it was seen takes over the field of view the player changed in the
// game, once per game run. Rich Presence follows the answer.
[[nodiscard]] bool game_is_running(App& app);

// The log line of a game process that ended with `code` (a Windows exit code, as the game's
// crashes report them).
[[nodiscard]] std::string game_exit_line(std::uint32_t pid, std::uint32_t code);

}  // namespace morvik
