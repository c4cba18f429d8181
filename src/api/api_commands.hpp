#pragma once

namespace morvik {

class Dispatcher;

// api_status, api_serverinfo and api_news. (api_modlist asks the game folder for its build and
// lives with the game commands.)
void register_api_commands(Dispatcher& dispatcher);

}  // namespace morvik
