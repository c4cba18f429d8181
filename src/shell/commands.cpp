#include "shell/commands.hpp"

#include "accounts/accounts_commands.hpp"
#include "api/api_commands.hpp"
#include "game/editor_commands.hpp"
#include "game/game_commands.hpp"
#include "install/install_commands.hpp"
#include "launch/launch_commands.hpp"
#include "mo2/mo2_commands.hpp"
#include "shell/settings_commands.hpp"
#include "shell/shell_commands.hpp"
#include "updater/updater_commands.hpp"

namespace morvik {

void register_commands(Dispatcher& dispatcher) {
  register_settings_commands(dispatcher);
  register_shell_commands(dispatcher);
  register_api_commands(dispatcher);
  register_game_commands(dispatcher);
  register_editor_commands(dispatcher);
  register_updater_commands(dispatcher);
  register_launch_commands(dispatcher);
  register_accounts_commands(dispatcher);
  register_mo2_commands(dispatcher);
  register_install_commands(dispatcher);
}

}  // namespace morvik
