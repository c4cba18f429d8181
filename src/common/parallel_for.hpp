#pragma once

#include <cstddef>
#include <functional>
#include <limits>

namespace morvik {

// The threads a fan-out over files takes at most: one per core, no more than `cap`, at least one.
// A cap keeps a fan-out that is itself run several at once from asking for cores squared.
[[nodiscard]] std::size_t worker_count(std::size_t cap = std::numeric_limits<std::size_t>::max());

// Runs `body(i)` for every i in [0, count), on up to `workers` threads, the calling one among them.
// Each thread takes the next index as soon as it is free, so one large file holds up its own thread
// only, never a whole share of the list. A body that throws stops the fan-out: no index starts after
// it, and its exception (the first, when several throw) is raised here once every thread has ended.
// When the system has no thread to give, fewer (down to the calling one alone) do all the work.
// `body` runs on several threads at once: what it reports or collects is its own to guard.
void parallel_for(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body);

}  // namespace morvik
