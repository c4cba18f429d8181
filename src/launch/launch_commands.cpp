#include "launch/launch_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "game/process_tests.hpp"
#include "launch/rich_presence.hpp"

namespace morvik {
namespace {

// Runs on the UI thread and answers at once: true when this call turned a waiting launch into a
// cancelled one. The waiting launch wakes and gives its ticket back.
CommandResult cancel_launch_queue(App& app, const nlohmann::json& /*args*/) {
  if (!app.state().launch_in_progress.busy()) return false;
  return app.state().launch_queue.cancel();
}

// Whether the game or its loader runs. Finding it forgets the last start (the process list
// speaks for it from now on); Rich Presence follows the answer.
CommandResult game_is_running(App& app, const nlohmann::json& /*args*/) {
  const bool running = process_running(app, kGameImage) || process_running(app, kSkseLoaderImage);
  AppState& state = app.state();
  if (running) {
    state.last_launch_steady_ms.store(AppState::kNoLaunch);
    state.game_seen_running.store(true);
  } else {
    state.game_seen_running.store(false);
  }
  presence_switch(app, running);
  return running;
}

}  // namespace

void register_launch_commands(Dispatcher& dispatcher) {
  dispatcher.add("cancel_launch_queue", cancel_launch_queue);
  dispatcher.add("game_is_running", game_is_running);
}

}  // namespace morvik
