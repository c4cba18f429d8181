#pragma once

namespace morvik {

class Dispatcher;

// Registers the handler of every command that the launcher implements so far.
void register_commands(Dispatcher& dispatcher);

}  // namespace morvik
