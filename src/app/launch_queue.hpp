#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "app/task_kit.hpp"

namespace morvik {

enum class QueueState : int {
  not_queued = 0,
  waiting = 1,
  cancel_requested = 2,
  admitted = 3,
};

// Where the launch stands in the server queue. The state changes only through these steps, each
// under the lock; a cancel wakes the waiting launch at once.
class LaunchQueue {
 public:
  // Every launch starts out of the queue.
  void reset();
  [[nodiscard]] QueueState state();
  // The first queued reply: not queued → waiting (any other state stays).
  void enter();
  // The player leaves the queue: waiting → cancel requested. True when this call did it.
  bool cancel();
  // A play token arrived: → admitted unless a cancel was requested. True when admitted.
  bool admit();
  // Waits `timeout` on `clock`. Only a cancel request (or `stop`) ends it early; a wake-up for
  // anything else goes on waiting until the same deadline.
  [[nodiscard]] WaitOutcome wait(Clock& clock, const std::stop_token& stop, std::chrono::milliseconds timeout);

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  QueueState m_state = QueueState::not_queued;
};

}  // namespace morvik
