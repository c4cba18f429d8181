#pragma once

namespace morvik {

class Dispatcher;

// cancel_launch_queue (launch_skse joins it when the launch sequence lands).
void register_launch_commands(Dispatcher& dispatcher);

}  // namespace morvik
