#pragma once

namespace morvik {

class Dispatcher;

// game_create_isolated: the launcher's own copy of the game, with `isolated:progress` lines.
void register_install_commands(Dispatcher& dispatcher);

}  // namespace morvik
