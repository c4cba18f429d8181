#pragma once

#include "accounts/nexus_account.hpp"

namespace morvik {

class App;
class Dispatcher;

// discord_login and discord_logout.
void register_accounts_commands(Dispatcher& dispatcher);

// The Nexus Mods account as the launcher's services reach it.
[[nodiscard]] NexusContext nexus_context(App& app);

}  // namespace morvik
