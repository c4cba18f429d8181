#include "common/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvik {

std::size_t worker_count(std::size_t cap) {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(cap, 1));
}

void parallel_for(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::mutex fault_mutex;
  std::exception_ptr fault;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) body(i);
    } catch (...) {
      const std::scoped_lock lock(fault_mutex);
      if (!fault) fault = std::current_exception();
      next = count;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::size_t threads = std::min(count, workers);
    try {
      for (std::size_t w = 1; w < threads; ++w) helpers.emplace_back(work);
    } catch (const std::system_error&) {  // no thread to be had: the ones started do the rest
    }
    work();
  }  // every helper has ended here
  if (fault) std::rethrow_exception(fault);
}

}  // namespace morvik
