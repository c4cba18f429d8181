#pragma once

namespace morvik {

class Dispatcher;

// install_mo2_only, mo2_status, mo2_open.
void register_mo2_commands(Dispatcher& dispatcher);

}  // namespace morvik
