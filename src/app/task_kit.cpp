#include "app/task_kit.hpp"

#include <exception>
#include <memory>

#include "app/worker_pool.hpp"

namespace morvik {

bool pause_for(Clock& clock, const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return wait_for(clock, wake, lock, stop, duration, [] { return false; }) == WaitOutcome::timed_out;
}

std::stop_token TaskSlot::begin() {
  const std::scoped_lock lock(m_mutex);
  m_stop = std::stop_source();  // each task gets its own: an old cancel never reaches a new task
  return m_stop.get_token();
}

TaskResult TaskSlot::run_guarded(const Work& work, std::stop_token stop) {
  try {
    return work(std::move(stop));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

TaskSlot::Start TaskSlot::start(WorkerPool& pool, Work work, Finish finish) {
  BusyFlag::Guard guard = m_flag.try_claim();
  if (!guard) return Start::busy;
  const std::stop_token stop = begin();
  // The guard travels with the task, so the slot is released only after `finish` has run, even
  // when the pool drops the task unrun.
  auto claim = std::make_shared<BusyFlag::Guard>(std::move(guard));
  pool.submit([claim, stop, work = std::move(work), finish = std::move(finish)] {
    const TaskResult result = run_guarded(work, stop);
    try {
      finish(result);
    } catch (...) {  // a completion that fails must still free the slot, which the guard does
    }
    claim->release();
  });
  return Start::started;
}

std::optional<TaskResult> TaskSlot::run_here(const Work& work) {
  const BusyFlag::Guard guard = m_flag.try_claim();
  if (!guard) return std::nullopt;
  return run_guarded(work, begin());
}

bool TaskSlot::request_stop() {
  if (!m_flag.busy()) return false;
  const std::scoped_lock lock(m_mutex);
  return m_stop.request_stop();
}

}  // namespace morvik
