#include "launch/launch_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "launch/game_watch.hpp"
#include "launch/launch_sequence.hpp"

namespace morvik {
namespace {

// Runs on the UI thread and answers at once: true when this call turned a waiting launch into a
// cancelled one. The waiting launch wakes and gives its ticket back.
CommandResult cancel_launch_queue(App& app, const nlohmann::json& /*args*/) {
  if (!app.state().launch_in_progress.busy()) return false;
  return app.state().launch_queue.cancel();
}

CommandResult game_is_running_command(App& app, const nlohmann::json& /*args*/) { return game_is_running(app); }

}  // namespace

void register_launch_commands(Dispatcher& dispatcher) {
  dispatcher.add("launch_skse", [](App& app, const nlohmann::json& /*args*/) -> CommandResult { return launch_skse(app); });
  dispatcher.add("cancel_launch_queue", cancel_launch_queue);
  dispatcher.add("game_is_running", game_is_running_command);
}

}  // namespace morvik
