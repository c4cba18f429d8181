#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvik {

// Runs background commands and tasks. Tasks may block for minutes (downloads, polls, the server
// queue), so the pool grows a thread whenever none is idle, up to a cap; past the cap tasks wait
// in line. Destruction lets queued and running tasks finish.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 32);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Returns once no task is queued or running (tasks started by tasks included).
  void wait_idle();

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_work;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_threads;
  std::size_t m_max_threads;
  std::size_t m_idle_threads = 0;
  std::size_t m_running = 0;
  bool m_stopping = false;
};

}  // namespace morvik
