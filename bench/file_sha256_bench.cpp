// Throughput of the launcher's file digest (the SkyrimSE.exe check) on one large file.
//   file_sha256_bench --file=<path>   (bench/file_sha256.sh makes the file and compares with openssl)

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/sha256.hpp"

namespace {

std::filesystem::path g_file;

void BM_FileSha256(benchmark::State& state) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(g_file));
  for (auto _ : state) {
    auto digest = morvik::sha256_file(g_file);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--file=", 7) == 0) g_file = argv[i] + 7;
  }
  if (g_file.empty() || !std::filesystem::exists(g_file)) {
    std::fprintf(stderr, "usage: file_sha256_bench --file=<path> [benchmark options]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
