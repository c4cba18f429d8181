#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace morvik {

// Time as the launcher reads it: the wall clock for what is shown or stored, the monotonic clock
// for deadlines and waits. Tests plug in a clock they move by hand.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  [[nodiscard]] virtual std::int64_t now_ms() const = 0;
  // The monotonic clock: deadlines never jump when the system time is changed.
  [[nodiscard]] virtual SteadyTime steady_now() const = 0;
  // Blocks on `wake` until `ready()` holds, `stop` is requested or `deadline` passes on this clock;
  // `lock` is held on entry and on return. Returns `ready()`.
  virtual bool wait_until(std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                          SteadyTime deadline, const std::function<bool()>& ready) = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  [[nodiscard]] SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                  SteadyTime deadline, const std::function<bool()>& ready) override {
    return wake.wait_until(lock, std::move(stop), deadline, ready);
  }
};

}  // namespace morvik
