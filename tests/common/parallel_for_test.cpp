#include "common/parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvik {
namespace {

using namespace std::chrono_literals;

TEST(ParallelFor, RunsEveryIndexOnceOnAtMostTheThreadsGiven) {
  struct Case {
    std::size_t count;
    std::size_t workers;
  };
  for (const auto& c : std::vector<Case>{{0, 4}, {1, 4}, {100, 1}, {100, 4}, {5, 64}, {100, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " on " + std::to_string(c.workers));
    std::vector<std::atomic<int>> runs(c.count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    parallel_for(c.count, c.workers, [&](std::size_t i) {
      ++runs[i];
      const std::scoped_lock lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << i;
    EXPECT_LE(threads.size(), std::max<std::size_t>(1, std::min(c.count, c.workers)));
    if (c.workers <= 1 && c.count > 0) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()}) << "the caller alone";
    }
  }
}

TEST(ParallelFor, ASlowIndexHoldsUpOnlyItsOwnThread) {
  // Index 0 waits until every other index is done: with the list cut into fixed shares, the other
  // indices of its share would wait behind it and this would time out.
  constexpr std::size_t kCount = 50;
  std::mutex mutex;
  std::condition_variable others_done;
  std::size_t done = 0;
  bool waited_out = false;
  parallel_for(kCount, 2, [&](std::size_t i) {
    std::unique_lock lock(mutex);
    if (i == 0) {
      waited_out = !others_done.wait_for(lock, 10s, [&] { return done == kCount - 1; });
      return;
    }
    if (++done == kCount - 1) others_done.notify_all();
  });
  EXPECT_FALSE(waited_out);
}

TEST(ParallelFor, AFaultStopsTheRestAndIsRaisedOnceAllHaveEnded) {
  struct Case {
    std::size_t workers;
    std::optional<std::size_t> started;  // the indices begun, when the order makes it certain
  };
  for (const auto& c : std::vector<Case>{{1, 4}, {4, std::nullopt}}) {
    SCOPED_TRACE(c.workers);
    std::atomic<std::size_t> started{0};
    std::atomic<int> running{0};
    std::optional<std::string> caught;
    try {
      parallel_for(100, c.workers, [&](std::size_t i) {
        ++started;
        ++running;
        std::this_thread::sleep_for(1ms);
        --running;
        if (i == 3 || i == 5) throw std::runtime_error("index " + std::to_string(i));
      });
    } catch (const std::runtime_error& error) {
      caught = error.what();
      EXPECT_EQ(running, 0) << "raised only once every thread has ended";
    }
    ASSERT_TRUE(caught) << "the fault is raised to the caller";
    if (c.started) {
      EXPECT_EQ(started, *c.started) << "nothing starts after the fault";
      EXPECT_EQ(*caught, "index 3") << "the first fault";
    }
  }
}

TEST(ParallelFor, WorkersAreTheCoresWithinTheCap) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(worker_count(), cores);
  EXPECT_EQ(worker_count(4), std::min<std::size_t>(cores, 4));
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_EQ(worker_count(0), 1u);
}

}  // namespace
}  // namespace morvik
