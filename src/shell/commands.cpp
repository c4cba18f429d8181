#include "shell/commands.hpp"

#include "shell/settings_commands.hpp"
#include "shell/shell_commands.hpp"

namespace morvik {

void register_commands(Dispatcher& dispatcher) {
  register_settings_commands(dispatcher);
  register_shell_commands(dispatcher);
}

}  // namespace morvik
