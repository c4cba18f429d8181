#include "game/process_tests.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "app/app.hpp"
#include "platform/process_list.hpp"

namespace morvik {
namespace {

// The process list's failure is logged once per run: the page asks every few seconds.
struct ProcessListReport {
  std::atomic<bool> logged{false};
};

std::int64_t steady_ms(App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().steady_now().time_since_epoch()).count();
}

}  // namespace

ProcessState process_state(App& app, std::string_view image) {
  auto found = app.processes().find(image);
  if (!found) {
    if (!app.service<ProcessListReport>().logged.exchange(true)) app.log().write("[game] " + found.error());
    return ProcessState::unknown;
  }
  return found->empty() ? ProcessState::absent : ProcessState::running;
}

bool process_running(App& app, std::string_view image) { return process_state(app, image) == ProcessState::running; }

bool process_may_run(App& app, std::string_view image) { return process_state(app, image) != ProcessState::absent; }

void remember_game_start(App& app) { app.state().last_launch_steady_ms.store(steady_ms(app)); }

bool game_busy(App& app) {
  for (const auto image : {kGameImage, kSkseLoaderImage}) {
    switch (process_state(app, image)) {
      case ProcessState::running:
        app.state().last_launch_steady_ms.store(AppState::kNoLaunch);
        return true;
      case ProcessState::unknown:
        return true;
      case ProcessState::absent:
        break;
    }
  }
  return started_recently(app);
}

bool started_recently(App& app) {
  const std::int64_t started = app.state().last_launch_steady_ms.load();
  if (started == AppState::kNoLaunch) return false;
  const std::int64_t since = steady_ms(app) - started;
  return (since < 0 ? 0 : since) < kStartGuardMs;
}

}  // namespace morvik
