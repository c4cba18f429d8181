// The masters step on one generated master beside a bare xdelta3 run (bench/masters.sh).
//   masters_bench <folder>   expects <folder>/original.esm, <folder>/cleaned.esm and
//                            <folder>/patch.vcdiff; cleans a fresh copy of the original as the
//                            launcher does (patch from the cache, digests checked) and prints the
//                            milliseconds the step took
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/settings_keys.hpp"
#include "bench_app.hpp"
#include "common/sha256.hpp"
#include "game/clean_masters.hpp"
#include "support/manual_clock.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: masters_bench <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  auto env = std::make_unique<morvik::MapEnvironment>();
  env->set("PATH", "/usr/bin:/bin");
  morvik::App app(morvik::bench::bench_services(root, std::move(env), std::make_unique<morvik::SystemClock>()));
  const morvik::MasterTable table = {morvik::MasterRow{
      .master = "Dragonborn.esm",
      .variants = {morvik::MasterVariant{.store = "Steam",
                                         .patch = "Dragonborn_Steam.vcdiff",
                                         .patch_sha256 = morvik::sha256_file(root / "patch.vcdiff"),
                                         .original_size = fs::file_size(root / "original.esm"),
                                         .cleaned_size = fs::file_size(root / "cleaned.esm"),
                                         .cleaned_sha256 = morvik::sha256_file(root / "cleaned.esm")}}}};
  const fs::path cache = root / "MorvikRP" / "downloads" / "cleaned-masters";
  fs::create_directories(cache);
  fs::copy_file(root / "patch.vcdiff", cache / "Dragonborn_Steam.vcdiff", fs::copy_options::overwrite_existing);
  const fs::path game = root / "game";
  fs::create_directories(game / "Data");
  fs::copy_file(root / "original.esm", game / "Data" / "Dragonborn.esm", fs::copy_options::overwrite_existing);

  const auto start = std::chrono::steady_clock::now();
  const auto done = morvik::clean_masters(app, game, table, {.strict = true});
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!done || done->cleaned != 1) {
    std::fprintf(stderr, "%s\n", done ? "nothing was cleaned" : done.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", ms);
  return 0;
}
