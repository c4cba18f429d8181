#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

class ProcessList;

// How a read of a watched process's exit code went.
struct ExitRead {
  enum class State {
    running,  // not ended yet
    exited,   // ended with `code`
    unknown,  // ended, but its code cannot be learned (not the launcher's own child, say)
  };
  State state = State::running;
  std::uint32_t code = 0;
};

// A process opened to learn when and how it ends; the handle closes when the object goes.
class WatchedProcess {
 public:
  virtual ~WatchedProcess() = default;
  // Blocks until the process has ended or `timeout` has passed; true once it has ended.
  [[nodiscard]] virtual bool wait_end(std::chrono::milliseconds timeout) = 0;
  [[nodiscard]] virtual ExitRead exit_code() = 0;
};

// Whether freeing the mouse cursor worked: its confinement released, and the cursor set back where
// it stands (which makes the system drop any grab).
struct CursorRelease {
  bool released = false;
  bool moved = false;
};

// The game's window, as the launcher watches it to learn when the game ends.
class GameWindow {
 public:
  virtual ~GameWindow() = default;
  // The id of the process that owns the game's window, or nothing while no such window is open;
  // an error when the system cannot be asked right now.
  [[nodiscard]] virtual std::expected<std::optional<std::uint32_t>, std::string> find() const = 0;
  // The process opened for watching; nothing when it cannot be opened (gone, or not permitted).
  [[nodiscard]] virtual std::unique_ptr<WatchedProcess> open(std::uint32_t pid) const = 0;
  virtual CursorRelease release_cursor() = 0;
};

// The system's game window. On Linux a process whose program is named `image` counts as the
// window (the game runs under Wine, whose windows the launcher does not look into); it is watched
// through a pidfd, and only the launcher's own children tell their exit code. There is no cursor
// confinement to release, so the release always succeeds.
[[nodiscard]] std::unique_ptr<GameWindow> make_game_window(const ProcessList& processes, std::string image);

}  // namespace morvik
