#pragma once

namespace morvik {

class Dispatcher;

// discord_login and discord_logout.
void register_accounts_commands(Dispatcher& dispatcher);

}  // namespace morvik
