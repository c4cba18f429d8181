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

TaskSlot::Claim TaskSlot::try_claim() {
  // The claim and the fresh stop source are one step under the lock, so a cancel sees either no
  // task or this one, never the source of the task before.
  const std::scoped_lock lock(m_mutex);
  Claim claim;
  claim.m_guard = m_flag.try_claim();
  if (!claim.m_guard) return Claim();
  m_stop = std::stop_source();
  claim.m_stop = m_stop.get_token();
  claim.m_slot = this;
  return claim;
}

void TaskSlot::Claim::release() {
  TaskSlot* slot = std::exchange(m_slot, nullptr);
  if (slot == nullptr) return;
  const std::scoped_lock lock(slot->m_mutex);
  slot->m_stop = std::stop_source(std::nostopstate);  // a late cancel finds nothing to stop
  m_guard.release();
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
  // The claim travels with the task, so the slot is released only after `on_finish` has run, and
  // also when the pool drops the task unrun.
  auto claim = std::make_shared<Claim>(try_claim());
  if (!*claim) return Start::busy;
  pool.submit([claim, work = std::move(work), on_finish = std::move(on_finish)] {
    const TaskResult result = run_guarded(work, claim->stop());
    try {
      on_finish(result);
    } catch (...) {  // a completion that fails must still free the slot
    }
    claim->release();
  });
  return Start::started;
}

std::optional<TaskResult> TaskSlot::run_here(const Work& work) {
  Claim claim = try_claim();
  if (!claim) return std::nullopt;
  return run_guarded(work, claim.stop());
}

bool TaskSlot::request_stop() {
  const std::scoped_lock lock(m_mutex);
  return m_stop.stop_possible() && m_stop.request_stop();
}

}  // namespace morvik
