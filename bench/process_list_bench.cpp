// One "does SkyrimSE.exe run?" query against the system's process list, as the launcher asks it
// every few seconds. bench/process_list.sh fills the list to 500 processes and compares the time
// with `pgrep -f` of the same name.

#include <benchmark/benchmark.h>

#include "platform/process_list.hpp"

namespace {

void BM_ProcessRunning(benchmark::State& state) {
  const auto list = morvik::make_procfs_process_list();
  for (auto _ : state) {
    auto found = list->find("SkyrimSE.exe");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ProcessRunning)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
