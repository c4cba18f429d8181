#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_digest_cache.hpp"

namespace morvik {

enum class QueueState : int {
  not_queued = 0,
  waiting = 1,
  cancel_requested = 2,
  admitted = 3,
};

// Where the launch stands in the server queue; the wake-up lets a cancel end the wait at once.
struct LaunchQueueCell {
  std::mutex mutex;
  QueueState state = QueueState::not_queued;
  std::condition_variable wake;
};

// Which SkyrimSE.exe builds pass the checks. The accepted list stays unset until an install
// manifest publishes one; until then the built-in pair counts.
struct GameExeDigests {
  std::mutex mutex;
  std::optional<std::vector<std::string>> accepted;
  std::vector<std::string> builtin_accepted;
  std::string steam_1_7_104;
};

// The process-wide cells that commands and tasks share. Long operations exclude each other by
// swapping a flag to true on entry, never by holding a lock across I/O.
struct AppState {
  std::atomic<bool> install_running{false};
  std::atomic<bool> install_cancel_requested{false};
  std::atomic<bool> launch_in_progress{false};
  LaunchQueueCell launch_queue;
  std::atomic<std::int64_t> last_launch_ms{0};  // 0 = no launch remembered
  std::atomic<bool> game_seen_running{false};
  std::atomic<bool> watch_active{false};
  std::atomic<bool> presence_allowed{false};
  std::atomic<bool> presence_running{false};
  GameExeDigests game_exe_digests;
  std::atomic<bool> news_cache_busy{false};
  FileDigestCache file_digests;
};

}  // namespace morvik
