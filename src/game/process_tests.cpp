#include "game/process_tests.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include "app/app.hpp"
#include "app/settings_keys.hpp"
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

std::optional<std::string> check_processes_for_update(App& app) {
  if (game_busy(app)) return "Skyrim lub SKSE nadal działa. Zamknij grę i ponów aktualizację.";
  // A process list that cannot be read counts as MO2 running: an update never pulls files from
  // under it.
  if (app.settings().get(settings_keys::kMo2Enabled) == true && process_may_run(app, kModOrganizerImage)) {
    return "Mod Organizer 2 nadal działa. Zamknij go i ponów aktualizację.";
  }
  return std::nullopt;
}

}  // namespace morvik
