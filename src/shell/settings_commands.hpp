#pragma once

namespace morvik {

class App;
class Dispatcher;

// settings_load and settings_save.
void register_settings_commands(Dispatcher& dispatcher);

// Replaces the cached server list with the backend's when it answers with a non-empty array.
void refresh_server_list(App& app);

}  // namespace morvik
