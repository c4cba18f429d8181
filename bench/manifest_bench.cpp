// Parsing and normalizing an install manifest of 100 000 file entries, beside nlohmann's bare
// parse of the same text (the anchor): validation and normalization should cost at most as much
// as the parse itself. bench/manifest.sh runs both and prints the ratio.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_state.hpp"
#include "app/log.hpp"
#include "install/manifest.hpp"
#include "install/mesh_table.hpp"

namespace {

constexpr int kMods = 1000;
constexpr int kFilesPerMod = 100;

// A pack shaped like the real one: each mod one archive and a hundred files in nested folders;
// or the same hundred thousand files in one mod (a long list must cost no more per entry).
std::string make_manifest(int mods_count, int files_per_mod) {
  nlohmann::json mods = nlohmann::json::array();
  const std::string digest(64, 'c');
  for (int m = 0; m < mods_count; ++m) {
      const std::string key = "archive-" + std::to_string(m);
      nlohmann::json files = nlohmann::json::array();
      files.push_back({{"archive", key + ".7z"}, {"key", key}, {"sha256", digest}, {"size", 123456789},
                       {"url", "https://files.example/" + key + ".7z"}});
      for (int f = 0; f < files_per_mod; ++f) {
        files.push_back({{"file", "file_" + std::to_string(f) + ".nif"},
                         {"to", "meshes/architecture/mod" + std::to_string(m) + "/part" + std::to_string(f % 7)},
                         {"from", key + "/Data/meshes/architecture/mod" + std::to_string(m)},
                         {"sha256", digest},
                         {"size", 4096 + f}});
      }
      mods.push_back({{"name", "Mod number " + std::to_string(m)}, {"modId", m}, {"version", "1.0"},
                      {"hash", digest}, {"size", 1000}, {"files", files}});
    }
  return nlohmann::json{{"version", "2.4.0"}, {"mods", mods}, {"modlist", "+Mod number 1\n"}}.dump();
}

const std::string& manifest_text() {
  static const std::string text = make_manifest(kMods, kFilesPerMod);
  return text;
}

const std::string& one_mod_text() {
  static const std::string text = make_manifest(1, kMods * kFilesPerMod);
  return text;
}

void BM_BareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(manifest_text());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * kMods * kFilesPerMod);
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// As the launcher reads a manifest: file entries become plan files while the text is parsed.
void parse_and_plan(benchmark::State& state, const std::string& text) {
  const auto log_file = std::filesystem::temp_directory_path() / "morvik-manifest-bench.log";
  morvik::Log log(log_file, morvik::Log::Console::none);
  morvik::GameExeDigests digests;
  const morvik::PlanContext context{.mesh_table = morvik::load_mesh_table(), .exe_digests = digests, .log = log};
  for (auto _ : state) {
    auto plan = morvik::build_install_plan_from_text(text, std::nullopt, context);
    if (!plan) state.SkipWithError(plan.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * kMods * kFilesPerMod);
}

void BM_ParseAndPlan(benchmark::State& state) { parse_and_plan(state, manifest_text()); }
BENCHMARK(BM_ParseAndPlan)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ParseAndPlanOneMod(benchmark::State& state) { parse_and_plan(state, one_mod_text()); }
BENCHMARK(BM_ParseAndPlanOneMod)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
