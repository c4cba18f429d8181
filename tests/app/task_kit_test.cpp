/*
 * Tests the building blocks of long-running work: waits that a stop request, a condition or the
 * clock can end, a flag with one holder at a time, a slot that runs one task at a time, and the
 * states of the launch queue. The waiting side usually runs on a second thread through
 * in_background, while the test thread stops it, wakes it or moves the clock. Futures carry the
 * answers back. With ManualClock, time passes only when the test advances it, so deadlines can be
 * hit exactly.
 */
#include "app/task_kit.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/launch_queue.hpp"
#include "app/worker_pool.hpp"
#include "support/manual_clock.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// Runs `f` on a thread of its own and gives its answer as a future.
template <typename F>
auto in_background(F f) {
  // The async policy forces a new thread; otherwise the call could be put off until get(). The
  // future's destructor waits for that thread, so what the lambda captures by reference must be
  // declared before the future.
  return std::async(std::launch::async, std::move(f));
}

TEST(InterruptibleWait, AStopRequestWakesTheWaitAtOnce) {
  SystemClock clock;
  std::stop_source stop;
  auto waited = in_background([&] {
    const auto started = std::chrono::steady_clock::now();
    const bool full = pause_for(clock, stop.get_token(), 60s);
    return std::pair(full, std::chrono::steady_clock::now() - started);
  });
  // The sleep gives the other thread time to enter its wait, so that the stop interrupts a wait
  // already running.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  const auto [full, took] = waited.get();
  EXPECT_FALSE(full);
  EXPECT_LT(took, 5s);
}

TEST(InterruptibleWait, TheDeadlineFollowsTheClockThatTheTestMoves) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable_any wake;
  auto waited = in_background([&] {
    std::unique_lock lock(mutex);
    // The condition is never true and the empty stop token can never fire, so only the clock can
    // end this wait.
    return wait_for(clock, wake, lock, {}, 10s, [] { return false; });
  });
  // The waiter must be in place before the clock moves. If it started after the 9 seconds, its
  // deadline would be 19 instead of 10, and the last step would not reach it.
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // real time alone never ends it
  clock.advance(9s);
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  // 9 + 1 is exactly the 10 seconds asked for, so reaching the deadline is enough to end the wait.
  clock.advance(1s);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WaitOutcome::timed_out);
}

TEST(InterruptibleWait, AReadyConditionEndsTheWaitWithoutAStop) {
  SystemClock clock;
  std::mutex mutex;
  std::condition_variable_any wake;
  bool done = false;
  auto waited = in_background([&] {
    std::unique_lock lock(mutex);
    return wait_for(clock, wake, lock, {}, 60s, [&] { return done; });
  });
  {
    // The flag changes under the waiter's mutex; otherwise the change and its notification could
    // fall between the waiter's check and its sleep and be missed.
    const std::scoped_lock lock(mutex);
    done = true;
  }
  wake.notify_all();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WaitOutcome::ready);
}

TEST(BusyFlag, OneClaimAtATimeAndReleasedOnEveryPathOut) {
  BusyFlag flag;
  {
    auto first = flag.try_claim();
    ASSERT_TRUE(first);
    EXPECT_FALSE(flag.try_claim());
    auto moved = std::move(first);  // the claim travels with its guard
    EXPECT_TRUE(flag.busy());
  }
  EXPECT_FALSE(flag.busy());
  try {
    // Unwinding destroys the guard, which is what gives the claim back when the work throws.
    const auto guard = flag.try_claim();
    throw std::runtime_error("the work broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(flag.busy());
  EXPECT_TRUE(flag.try_claim());
}

// Starts a task and waits for its completion; the result is what the completion received.
TaskResult run_to_completion(TaskSlot& slot, WorkerPool& pool, TaskSlot::Work work, bool* slot_busy_in_finish = nullptr) {
  std::promise<TaskResult> finished;
  const auto started = slot.start(pool, std::move(work), [&](const TaskResult& result) {
    // Runs inside the completion and before the promise is set, so the caller can read the flag
    // safely once the result has arrived.
    if (slot_busy_in_finish != nullptr) *slot_busy_in_finish = slot.busy();
    finished.set_value(result);
  });
  EXPECT_EQ(started, TaskSlot::Start::started);
  TaskResult result = finished.get_future().get();
  pool.wait_idle();  // the promise lives until the worker has let go of it
  return result;
}

TEST(TaskSlot, TheCompletionRunsOnEveryPathAndTheSlotIsFreedAfterIt) {
  WorkerPool pool;
  TaskSlot slot;
  bool busy_in_finish = false;
  const auto answered = run_to_completion(slot, pool, [](std::stop_token) { return nlohmann::json{{"success", true}}; },
                                          &busy_in_finish);
  EXPECT_EQ(answered, TaskResult(nlohmann::json{{"success", true}}));
  EXPECT_TRUE(busy_in_finish);  // a new task cannot slip in before the completion event is out
  // The slot is freed after the completion, so this holds only because the helper has waited for
  // the pool to become idle.
  EXPECT_FALSE(slot.busy());

  const auto thrown = run_to_completion(slot, pool, [](std::stop_token) -> nlohmann::json {
    throw std::runtime_error("disk on fire");
  });
  // An exception does not skip the completion; its text arrives as the error of the result.
  EXPECT_EQ(thrown, TaskResult(std::unexpected(std::string("disk on fire"))));
  EXPECT_FALSE(slot.busy());
}

TEST(TaskSlot, ACancelReachesTheRunningTaskOnlyAndASecondStartIsRefused) {
  WorkerPool pool;
  TaskSlot slot;
  SystemClock clock;
  EXPECT_FALSE(slot.request_stop());  // nothing runs
  std::promise<TaskResult> finished;
  ASSERT_EQ(slot.start(
                pool,
                [&](std::stop_token stop) {
                  // pause_for answers true after the full time, so a cancelled task reports the
                  // opposite of full.
                  const bool full = pause_for(clock, stop, 60s);
                  return nlohmann::json{{"cancelled", !full}};
                },
                [&](const TaskResult& result) { finished.set_value(result); }),
            TaskSlot::Start::started);
  // The refusal comes back at once, while the first task is still in its 60-second pause.
  EXPECT_EQ(slot.start(pool, [](std::stop_token) { return nlohmann::json(); }, [](const TaskResult&) {}),
            TaskSlot::Start::busy);
  EXPECT_TRUE(slot.request_stop());
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), TaskResult(nlohmann::json{{"cancelled", true}}));
  // The result arrives before the slot is free, so the test waits for the worker before asking for
  // another stop.
  pool.wait_idle();
  EXPECT_FALSE(slot.request_stop()) << "a cancel after the end reaches nothing";

  // The next task has a stop source of its own: the earlier cancel does not reach it.
  const auto next = slot.run_here([](std::stop_token stop) { return nlohmann::json(stop.stop_requested()); });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, TaskResult(nlohmann::json(false)));
}

TEST(LaunchQueue, StatesChangeOnlyAlongTheQueueRules) {
  // cancel() answers true only when it changes the state: not before enter(), once while waiting,
  // and neither a second time nor after admission.
  LaunchQueue queue;
  EXPECT_FALSE(queue.cancel());  // not queued yet
  queue.enter();
  EXPECT_EQ(queue.state(), QueueState::waiting);
  EXPECT_TRUE(queue.cancel());
  EXPECT_FALSE(queue.cancel());
  EXPECT_FALSE(queue.admit());  // a token after a cancel does not admit
  EXPECT_EQ(queue.state(), QueueState::cancel_requested);
  queue.enter();  // only from "not queued"
  EXPECT_EQ(queue.state(), QueueState::cancel_requested);

  queue.reset();
  EXPECT_TRUE(queue.admit());  // admitted at once, never queued
  EXPECT_FALSE(queue.cancel());
  EXPECT_EQ(queue.state(), QueueState::admitted);
}

TEST(LaunchQueue, OnlyACancelEndsTheWaitEarly) {
  ManualClock clock;
  LaunchQueue queue;
  queue.enter();
  auto waited = in_background([&] { return queue.wait(clock, {}, 5s); });
  ASSERT_TRUE(clock.await_waiters(1));
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  clock.advance(5s);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WaitOutcome::timed_out);

  // enter() works only from "not queued", so the second half needs a reset first.
  queue.reset();
  queue.enter();
  // The clock is not moved again, so this wait cannot time out and only the cancel can end it.
  auto cancelled = in_background([&] { return queue.wait(clock, {}, 5s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(queue.cancel());
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), WaitOutcome::ready);
}

}  // namespace
}  // namespace morvik
