#include "app/launch_queue.hpp"

namespace morvik {

void LaunchQueue::reset() {
  const std::scoped_lock lock(m_mutex);
  m_state = QueueState::not_queued;
}

QueueState LaunchQueue::state() {
  const std::scoped_lock lock(m_mutex);
  return m_state;
}

void LaunchQueue::enter() {
  const std::scoped_lock lock(m_mutex);
  if (m_state == QueueState::not_queued) m_state = QueueState::waiting;
}

bool LaunchQueue::cancel() {
  {
    const std::scoped_lock lock(m_mutex);
    if (m_state != QueueState::waiting) return false;
    m_state = QueueState::cancel_requested;
  }
  m_wake.notify_all();
  return true;
}

bool LaunchQueue::admit() {
  const std::scoped_lock lock(m_mutex);
  if (m_state == QueueState::cancel_requested) return false;
  m_state = QueueState::admitted;
  return true;
}

WaitOutcome LaunchQueue::wait(Clock& clock, const std::stop_token& stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return wait_for(clock, m_wake, lock, stop, timeout, [this] { return m_state == QueueState::cancel_requested; });
}

}  // namespace morvik
