#include "shell/commands.hpp"

#include "api/data_commands.hpp"
#include "game/game_location.hpp"
#include "updater/self_update.hpp"
#include "shell/settings_commands.hpp"
#include "shell/shell_commands.hpp"

namespace morvik {

void register_commands(Dispatcher& dispatcher) {
  register_settings_commands(dispatcher);
  register_shell_commands(dispatcher);
  register_game_location_commands(dispatcher);
  register_data_commands(dispatcher);
  register_self_update_commands(dispatcher);
}

}  // namespace morvik
