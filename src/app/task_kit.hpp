#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>

#include "app/clock.hpp"

namespace morvik {

class WorkerPool;

// How an interruptible wait ended.
enum class WaitOutcome { ready, stopped, timed_out };

// Waits on `wake` until `ready()` holds, `stop` is requested or `timeout` has passed on `clock`.
// `lock` guards what `ready` reads and is held on entry and on return. A stop request wakes the
// wait at once; a ready condition wins over a stop that arrives at the same moment.
template <typename Ready>
[[nodiscard]] WaitOutcome wait_for(Clock& clock, std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock,
                                   const std::stop_token& stop, std::chrono::milliseconds timeout, Ready ready) {
  const Clock::SteadyTime deadline = clock.steady_now() + timeout;
  const std::function<bool()> check = std::move(ready);
  while (true) {
    if (check()) return WaitOutcome::ready;
    if (stop.stop_requested()) return WaitOutcome::stopped;
    if (clock.steady_now() >= deadline) return WaitOutcome::timed_out;
    (void)clock.wait_until(wake, lock, stop, deadline, check);  // the loop reads the outcome
  }
}

// A pause that a stop request cuts short: true when the whole time passed. This replaces a
// bare sleep, which no cancel could reach.
[[nodiscard]] bool pause_for(Clock& clock, const std::stop_token& stop, std::chrono::milliseconds duration);

// A flag for work of which only one may run at a time (install running, launch in progress,
// watch active, presence running). It is taken with one atomic step and released by its guard
// on every path out, a thrown exception included.
class BusyFlag {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        m_flag = std::exchange(other.m_flag, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // True when this guard holds the flag.
    [[nodiscard]] explicit operator bool() const { return m_flag != nullptr; }
    void release() {
      if (m_flag != nullptr) std::exchange(m_flag, nullptr)->m_busy.store(false);
    }

   private:
    friend class BusyFlag;
    explicit Guard(BusyFlag* flag) : m_flag(flag) {}
    BusyFlag* m_flag = nullptr;
  };

  // A guard holding the flag, or an empty guard when someone else holds it.
  [[nodiscard]] Guard try_claim() { return m_busy.exchange(true) ? Guard() : Guard(this); }
  [[nodiscard]] bool busy() const { return m_busy.load(); }

 private:
  std::atomic<bool> m_busy{false};
};

// What a finished task hands to its completion: the work's answer, or the text of the fault that
// ended it (a thrown exception).
using TaskResult = std::expected<nlohmann::json, std::string>;

// One slot for an exclusive, cancellable long task (the install, the launch): a busy flag and a
// stop source of the task's own, made in the same step as the claim, so a cancel reaches exactly
// the task that is running, however soon after the claim it comes, and never the next one. The
// slot must outlive its tasks (it lives in the App's state or an area's service object, and the
// App ends its workers first).
class TaskSlot {
 public:
  using Work = std::function<nlohmann::json(std::stop_token)>;
  using Finish = std::function<void(const TaskResult&)>;

  // The slot held by one task; freed when the claim goes (or at release()), after which a late
  // cancel finds nothing to stop.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept
        : m_slot(std::exchange(other.m_slot, nullptr)), m_guard(std::move(other.m_guard)), m_stop(other.m_stop) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        m_slot = std::exchange(other.m_slot, nullptr);
        m_guard = std::move(other.m_guard);
        m_stop = other.m_stop;
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    [[nodiscard]] explicit operator bool() const { return m_slot != nullptr; }
    // Stops when this task is cancelled.
    [[nodiscard]] std::stop_token stop() const { return m_stop; }
    void release();

   private:
    friend class TaskSlot;
    TaskSlot* m_slot = nullptr;
    BusyFlag::Guard m_guard;
    std::stop_token m_stop;
  };

  enum class Start { started, busy };

  // The slot with a fresh stop source, or an empty claim when another task holds it.
  [[nodiscard]] Claim try_claim();

  // Claims the slot and runs `work` on the pool. `finish` runs exactly once after it, on the
  // same worker and still inside the claim, whatever ends the work: an answer, a stop request
  // honoured by the work, or a thrown exception. Nothing runs when the slot is taken.
  [[nodiscard]] Start start(WorkerPool& pool, Work work, Finish finish);

  // Claims the slot and runs `work` on the calling thread (a background command's own worker).
  // Nothing when the slot is taken; an exception from `work` becomes the error.
  [[nodiscard]] std::optional<TaskResult> run_here(const Work& work);

  // Asks the running task to stop; false when none is running.
  bool request_stop();
  [[nodiscard]] bool busy() const { return m_flag.busy(); }

 private:
  static TaskResult run_guarded(const Work& work, std::stop_token stop);

  BusyFlag m_flag;
  std::mutex m_mutex;  // guards m_stop and orders claims against cancels
  std::stop_source m_stop{std::nostopstate};
};

}  // namespace morvik
