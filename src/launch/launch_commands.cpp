#include "launch/launch_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"

namespace morvik {
namespace {

// Runs on the UI thread and answers at once: true when this call turned a waiting launch into a
// cancelled one. The waiting launch wakes and gives its ticket back.
CommandResult cancel_launch_queue(App& app, const nlohmann::json& /*args*/) {
  if (!app.state().launch_in_progress.busy()) return false;
  return app.state().launch_queue.cancel();
}

}  // namespace

void register_launch_commands(Dispatcher& dispatcher) { dispatcher.add("cancel_launch_queue", cancel_launch_queue); }

}  // namespace morvik
