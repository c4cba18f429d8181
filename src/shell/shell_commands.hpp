#pragma once

namespace morvik {

class Dispatcher;

// open_external, dialog_open_folder and folder_open.
void register_shell_commands(Dispatcher& dispatcher);

}  // namespace morvik
