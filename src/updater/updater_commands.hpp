#pragma once

namespace morvik {

class Dispatcher;

// app_check_update and app_install_update.
void register_updater_commands(Dispatcher& dispatcher);

}  // namespace morvik
