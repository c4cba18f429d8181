/*
 * Hands tasks from one shared queue to threads that are created as submissions outnumber idle
 * threads, with one mutex guarding the queue and both counters.
 */
#include "app/worker_pool.hpp"

namespace morvik {

WorkerPool::WorkerPool(std::size_t max_threads) : m_max_threads(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  {
    const std::scoped_lock lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  for (auto& thread : m_threads) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    const std::scoped_lock lock(m_mutex);
    m_queue.push_back(std::move(task));
    // Idle threads are weighed against all waiting tasks: with one idle thread and one task still
    // queued, a second submit adds a thread.
    if (m_idle_threads < m_queue.size() && m_threads.size() < m_max_threads) {
      m_threads.emplace_back([this] { run(); });
    }
  }
  m_work.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

void WorkerPool::run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle_threads;
    m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    --m_idle_threads;
    if (m_queue.empty()) return;  // stopping, nothing left to do
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    // Called unlocked so that tasks can submit more; an exception escaping here would end the
    // process.
    task();
    task = nullptr;  // captured state is released before the pool may report idle
    lock.lock();
    --m_running;
    if (m_queue.empty() && m_running == 0) m_idle.notify_all();
  }
}

}  // namespace morvik
