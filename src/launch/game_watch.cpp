#include "launch/game_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "game/editor_commands.hpp"
#include "game/process_tests.hpp"
#include "launch/rich_presence.hpp"
#include "platform/game_window.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 500ms;
constexpr auto kPollSlice = 100ms;
constexpr auto kWindowDeadline = 120'000ms;  // a game that never opens its window has failed to start
constexpr auto kExitRetry = 100ms;
constexpr int kExitRetries = 20;

const char* exit_meaning(std::uint32_t code) {
  switch (code) {
    case 0: return "normal exit or external termination with code zero";
    case 0xC0000005: return "access violation";
    case 0xC0000409: return "fail-fast termination";
    case 0xC0000017:
    case 0xC000009A: return "insufficient memory or system resources";
    default: return "other process exit";
  }
}

// A pause on the launcher's clock that the launcher's closing ends at once; false when it did.
bool pause(App& app, std::chrono::milliseconds span) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const std::stop_token stop = app.closing();
  (void)app.clock().wait_until(wake, lock, stop, app.clock().steady_now() + span, [] { return false; });
  return !stop.stop_requested();
}

// The window has closed: the cursor is freed and how the process ended goes into the log.
void report_game_end(App& app, GameWindow& window, WatchedProcess* process, std::uint32_t pid) {
  const CursorRelease cursor = window.release_cursor();
  app.log().write(std::string("[launch] game window closed: cursor clip released ") + (cursor.released ? "true" : "false") +
                  ", cursor moved in place " + (cursor.moved ? "true" : "false"));
  if (process == nullptr) {
    app.log().write("[launch] Skyrim exit code unavailable: process handle was not captured");
    return;
  }
  for (int attempt = 0; attempt <= kExitRetries; ++attempt) {
    const ExitRead read = process->exit_code();
    if (read.state == ExitRead::State::exited) {
      app.log().write(game_exit_line(pid, read.code));
      return;
    }
    if (read.state == ExitRead::State::unknown) break;  // ended, and no retry will tell more
    if (attempt < kExitRetries && !pause(app, kExitRetry)) return;
  }
  app.log().write("[launch] Skyrim window closed, pid " + std::to_string(pid) + " exit code unavailable");
}

// Waits for the game's window, keeps a handle on its process, and once the window closes frees
// the cursor and logs how the game ended. Gives up silently when no window comes within 120 s.
void watch_game(App& app) {
  GameWindow& window = app.game_window();
  const auto start = app.clock().steady_now();
  bool seen = false;
  std::unique_ptr<WatchedProcess> process;
  bool process_ended = false;
  std::uint32_t pid = 0;
  const std::stop_token closing = app.closing();
  while (!closing.stop_requested()) {
    // With the process in hand its end cuts the wait short (in slices, so that the launcher's
    // closing is not held up); once it has ended, its handle no longer waits, so the clock does.
    if (process && !process_ended) {
      for (auto waited = 0ms; waited < kPoll && !process_ended && !closing.stop_requested(); waited += kPollSlice) {
        process_ended = process->wait_end(kPollSlice);
      }
    } else if (!pause(app, kPoll)) {
      return;
    }
    const auto found = window.find();
    if (found && *found) {
      seen = true;
      if (!process) {
        process = window.open(**found);
        if (process) {
          pid = **found;
          app.log().write("[launch] game window found, watching pid " + std::to_string(pid));
        }
      }
      continue;
    }
    if (!seen) {
      // A game that never opens its window has failed to start.
      if (app.clock().steady_now() - start > kWindowDeadline) return;
      continue;
    }
    if (!found) continue;  // the system could not be asked this time: neither open nor closed
    report_game_end(app, window, process.get(), pid);
    return;
  }
}

}  // namespace

std::string game_exit_line(std::uint32_t pid, std::uint32_t code) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", code);
  return "[launch] Skyrim pid " + std::to_string(pid) + " exited: 0x" + hex + " (" + exit_meaning(code) + ")";
}

bool game_is_running(App& app) {
  AppState& state = app.state();
  const bool running = process_running(app, kGameImage) || process_running(app, kSkseLoaderImage);
  if (running) {
    state.last_launch_steady_ms.store(AppState::kNoLaunch);
    if (auto claimed = state.watch_active.try_claim()) {
      // Held by the watch until it ends, whatever ends it (the pool's tasks must be copyable).
      auto guard = std::make_shared<BusyFlag::Guard>(std::move(claimed));
      app.workers().submit([&app, guard] {
        const BusyFlag::Guard held = std::move(*guard);
        watch_game(app);
      });
    }
    state.game_seen_running.store(true);
  } else if (state.game_seen_running.exchange(false)) {
    // Once per game run, by whichever of overlapping calls saw the game gone first. A fault here
    // must not keep Rich Presence on.
    try {
      adopt_ingame_fov(app);
      apply_pending_game_hotkeys(app);
    } catch (const std::exception& error) {
      app.log().write(std::string("[launch] after the game ended: ") + error.what());
    }
  }
  presence_switch(app, running);
  return running;
}

}  // namespace morvik
