#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/clock.hpp"

namespace morvik::test {

// A clock that only moves when the test moves it. Waits on it look at it every millisecond of
// real time, so a test's `advance` reaches them without any notification of its own.
class ManualClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override { return 1'700'000'000'000 + elapsed().count(); }
  [[nodiscard]] SteadyTime steady_now() const override { return SteadyTime() + elapsed(); }
  bool wait_until(std::condition_variable_any& wake, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                  SteadyTime deadline, const std::function<bool()>& ready) override {
    ++m_waits;
    while (!ready() && !stop.stop_requested() && steady_now() < deadline) {
      (void)wake.wait_for(lock, stop, std::chrono::milliseconds(1), ready);
    }
    return ready();
  }

  void advance(std::chrono::milliseconds by) { m_elapsed_ms += by.count(); }
  // How many waits have started; once a waiter is counted here, its deadline is fixed, so a test
  // moves the clock only after that.
  // False when they have not come within 10 s of real time (the code under test ended early).
  [[nodiscard]] bool await_waiters(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_waits.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // How many waits have started so far.
  [[nodiscard]] int waits() const { return m_waits.load(); }
  [[nodiscard]] std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(m_elapsed_ms.load()); }

 private:
  std::atomic<std::int64_t> m_elapsed_ms{0};
  std::atomic<int> m_waits{0};
};

// A clock whose waits pass at once: each wait jumps the clock to its deadline and records how long
// it would have been, so a test sees the waits without spending them.
class SkippingClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override { return 1'700'000'000'000 + m_elapsed_ms.load(); }
  [[nodiscard]] SteadyTime steady_now() const override { return SteadyTime() + std::chrono::milliseconds(m_elapsed_ms.load()); }
  bool wait_until(std::condition_variable_any& /*wake*/, std::unique_lock<std::mutex>& /*lock*/, std::stop_token /*stop*/,
                  SteadyTime deadline, const std::function<bool()>& ready) override {
    if (ready()) return true;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_now());
    {
      const std::scoped_lock lock(m_mutex);
      m_waits.push_back(span);
    }
    m_elapsed_ms += span.count();
    return ready();
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> waits() {
    const std::scoped_lock lock(m_mutex);
    return m_waits;
  }

 private:
  std::atomic<std::int64_t> m_elapsed_ms{0};
  std::mutex m_mutex;
  std::vector<std::chrono::milliseconds> m_waits;
};

}  // namespace morvik::test
