#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/launch_queue.hpp"
#include "app/task_kit.hpp"
#include "common/file_digest_cache.hpp"

namespace morvik {

// Which SkyrimSE.exe builds pass the checks. The accepted list stays unset until an install
// manifest publishes one; until then the built-in pair counts.
class GameExeDigests {
 public:
  GameExeDigests();
  // The manifest's list, or the built-in pair while no manifest has published one.
  [[nodiscard]] std::vector<std::string> accepted();
  // Replaces the accepted list (stored in lower case).
  void set_accepted(const std::vector<std::string>& digests);
  // Whether a manifest has published its list in this process.
  [[nodiscard]] bool published();
  [[nodiscard]] std::string steam_1_7_104();
  // Tests and the demo world plant the digest of their own synthetic 1.7.104 build.
  void set_steam_1_7_104(std::string digest);

 private:
  std::mutex m_mutex;
  std::optional<std::vector<std::string>> m_accepted;
  std::vector<std::string> m_builtin_accepted;
  std::string m_steam_1_7_104;
};

// Passes a stop on to a stop source of its own (the callback of the stop classes below).
struct StopForward {
  std::stop_source* to;
  void operator()() const { to->request_stop(); }
};

// A stop that follows two others, whichever comes first: a run's cancel and the launcher's
// closing. Lives as long as the run that reads its token.
class EitherStop {
 public:
  EitherStop(const std::stop_token& first, const std::stop_token& second)
      : m_first(first, StopForward{&m_source}), m_second(second, StopForward{&m_source}) {}
  [[nodiscard]] std::stop_token token() const { return m_source.get_token(); }

 private:
  std::stop_source m_source;
  std::stop_callback<StopForward> m_first;
  std::stop_callback<StopForward> m_second;
};

// A stop for one helper task of a run: requested by the run's cancel, or by the scope that runs
// the task when it ends early, so that no task outlives the run or is waited for in vain.
class LinkedStop {
 public:
  explicit LinkedStop(const std::stop_token& cancel) : m_link(cancel, StopForward{&m_source}) {}
  [[nodiscard]] std::stop_token token() const { return m_source.get_token(); }
  void request() { m_source.request_stop(); }

 private:
  std::stop_source m_source;
  std::stop_callback<StopForward> m_link;
};

// Declared after the task (its thread or future): stops it before it is joined, however the
// scope ends.
struct StopOnLeave {
  LinkedStop& stop;
  ~StopOnLeave() { stop.request(); }
};

// The cells that several areas share. Long operations exclude each other with busy flags taken in
// one atomic step, never by holding a lock across I/O. A cell that one area alone uses lives in
// that area's own service object (`App::service<T>()`), not here.
struct AppState {
  // The install-type run in progress (an install, a repair, the game copy, MO2, masters, SKSE):
  // one at a time, and the player's cancel reaches the run that holds it.
  TaskSlot install;
  BusyFlag launch_in_progress;
  LaunchQueue launch_queue;
  static constexpr std::int64_t kNoLaunch = std::numeric_limits<std::int64_t>::min();
  // When the last game start was made, in milliseconds on the monotonic clock (a system time
  // change cannot stretch or cut the start guard); kNoLaunch when none is remembered.
  std::atomic<std::int64_t> last_launch_steady_ms{kNoLaunch};
  std::atomic<bool> game_seen_running{false};
  BusyFlag watch_active;
  std::atomic<bool> presence_allowed{false};  // the presence switch's last position
  GameExeDigests game_exe_digests;
  FileDigestCache file_digests;
};

}  // namespace morvik
