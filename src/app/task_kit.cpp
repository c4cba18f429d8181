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

std::optional<std::stop_token> TaskSlot::claim(BusyFlag::Guard& guard) {
  // The claim and the fresh stop source are one step under the lock, so a cancel sees either no
  // task or this one, never the source of the task before.
  const std::scoped_lock lock(m_mutex);
  guard = m_flag.try_claim();
  if (!guard) return std::nullopt;
  m_stop = std::stop_source();
  return m_stop.get_token();
}

void TaskSlot::finish(BusyFlag::Guard& guard) {
  const std::scoped_lock lock(m_mutex);
  m_stop = std::stop_source(std::nostopstate);  // a late cancel finds nothing to stop
  guard.release();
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

TaskSlot::Start TaskSlot::start(WorkerPool& pool, Work work, Finish on_finish) {
  // The guard travels with the task, so the slot is released only after `on_finish` has run, and
  // also when the pool drops the task unrun.
  auto guard = std::make_shared<BusyFlag::Guard>();
  const auto stop = claim(*guard);
  if (!stop) return Start::busy;
  pool.submit([this, guard, stop = *stop, work = std::move(work), on_finish = std::move(on_finish)] {
    const TaskResult result = run_guarded(work, stop);
    try {
      on_finish(result);
    } catch (...) {  // a completion that fails must still free the slot
    }
    finish(*guard);
  });
  return Start::started;
}

std::optional<TaskResult> TaskSlot::run_here(const Work& work) {
  BusyFlag::Guard guard;
  const auto stop = claim(guard);
  if (!stop) return std::nullopt;
  TaskResult result = run_guarded(work, *stop);
  finish(guard);
  return result;
}

bool TaskSlot::request_stop() {
  const std::scoped_lock lock(m_mutex);
  return m_stop.stop_possible() && m_stop.request_stop();
}

}  // namespace morvik
