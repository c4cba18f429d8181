// One pass of the wait for hand-fetched archives over watched folders holding 5 000 candidate
// files, nothing changing between passes. The wait runs on a clock whose pauses pass at once
// until its quarter-hour without news ends it; each pass's time is read from its progress event.
//   watch_bench <folder>   builds the files under <folder> (kept for the anchor), prints
//                          "<median pass ms> <slowest pass ms> <passes>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/settings_keys.hpp"
#include "bench_app.hpp"
#include "mo2/downloads.hpp"
#include "support/manual_clock.hpp"

namespace {

using Steady = std::chrono::steady_clock;

class TimingSink final : public morvik::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json&) override {
    if (event != "install:progress") return;
    const std::scoped_lock lock(m_mutex);
    m_times.push_back(Steady::now());
  }
  std::vector<Steady::time_point> times() {
    const std::scoped_lock lock(m_mutex);
    return m_times;
  }

 private:
  std::mutex m_mutex;
  std::vector<Steady::time_point> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: watch_bench <folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto env = std::make_unique<morvik::MapEnvironment>();
  env->set("MORVIK_ARCHIVES_DIR", (root / "archives").string());
  morvik::App app(morvik::bench::bench_services(root, std::move(env), std::make_unique<morvik::test::SkippingClock>()));
  auto sink = std::make_shared<TimingSink>();
  app.attach_event_sink(sink);
  // 5 000 archives over three folders; 100 of them have the size the server wants (and another
  // digest), so they are hashed once and answered from the digest cache after that.
  const std::filesystem::path folders[] = {root / "Pobrane", root / "MorvikRP" / "downloads", root / "archives"};
  for (int i = 0; i < 5000; ++i) {
    const auto& folder = folders[i % 3];
    std::filesystem::create_directories(folder);
    const std::size_t size = i % 50 == 0 ? 2048 : 100 + static_cast<std::size_t>(i % 977);
    std::ofstream(folder / ("mod-" + std::to_string(i) + (i % 2 == 0 ? ".7z" : ".zip"))) << std::string(size, 'x');
  }
  const auto ended = morvik::wait_for_downloads(
      app, {morvik::WaitEntry{.name = "Wanted", .size = 2048, .sha256 = std::string(64, 'a')}}, {});
  if (ended) return 1;
  const auto times = sink->times();
  std::vector<double> passes;
  for (std::size_t i = 2; i < times.size(); ++i) {  // from the third pass: the first two saw new files
    passes.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  }
  std::sort(passes.begin(), passes.end());
  std::printf("%.3f %.3f %zu\n", passes[passes.size() / 2], passes.back(), passes.size());  // passes measured
  return 0;
}
