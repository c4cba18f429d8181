// Installing a generated pack beside its floor: the launcher unpacks each archive with 7-Zip,
// places every file in its mod's staging folder (moved out of the unpacked archive on its last
// use, its digest checked) and swaps the mods in; the floor is a bare `7zz x` of the same archives
// into the same disk plus `cp -r` of the results into a mods folder.
//   staging_bench <folder>
// Three mods share one archive (copied, as others still need it); the rest have one each (moved).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "app/log.hpp"
#include "bench_app.hpp"
#include "install/staging.hpp"
#include "platform/process_runner.hpp"
#include "support/mod_pack.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Texture-like bytes: runs of repeated values among noise, so that 7-Zip has something to do.
std::string texture(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size;) {
    const std::size_t run = 1 + random() % 64;
    const char value = static_cast<char>(random());
    const bool noise = random() % 2 == 0;
    for (std::size_t k = 0; k < run && i < size; ++k, ++i) bytes[i] = noise ? static_cast<char>(random()) : value;
  }
  return bytes;
}

bool run(const std::string& program, const std::vector<std::string>& args, const fs::path& folder = {}) {
  const auto outcome =
      morvik::run_process(morvik::ProcessRequest{.program = program, .args = args, .working_dir = folder});
  return outcome && outcome->succeeded();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: staging_bench <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::mt19937 random(7);
  std::vector<morvik::test::PackMod> mods;
  std::uint64_t total = 0;
  for (int m = 0; m < 8; ++m) {
    morvik::test::PackMod mod{.name = "Mod " + std::to_string(m),
                              .archive = m < 3 ? "shared" : "own" + std::to_string(m)};
    for (int f = 0; f < 400; ++f) {
      const std::size_t size = f % 40 == 0 ? 2'000'000 : 24'000;
      mod.files["textures/m" + std::to_string(m) + "/f" + std::to_string(f) + ".dds"] = texture(random, size);
      total += size;
    }
    mods.push_back(std::move(mod));
  }
  const auto pack = morvik::test::build_mod_pack(root / "pack", mods);
  mods.clear();
  std::printf("pack: %zu archives, %zu mods, %.0f MiB of files\n", pack.archives.size(), pack.plan["mods"].size(),
              total / 1048576.0);

  morvik::App app(morvik::bench::bench_services(root, std::make_unique<morvik::MapEnvironment>(),
                                                std::make_unique<morvik::SystemClock>()));
  morvik::StagingCounter counter;
  double ours = 1e9;
  double floor = 1e9;
  for (int round = 0; round < 3; ++round) {
    const fs::path base = root / "MorvikRP";
    fs::remove_all(base);
    fs::remove_all(root / "floor");
    morvik::RunContext run_context;
    run_context.plan = pack.plan;
    for (std::size_t i = 0; i < pack.plan["mods"].size(); ++i) run_context.install_list.push_back(i);
    for (const auto& [id, file] : pack.archives) run_context.available[id] = file;
    const morvik::StageContext context{.base = base,
                                       .mods_dir = base / "mods",
                                       .profile_dir = base / "profiles" / "MorvikRP",
                                       .seven_zip = morvik::SevenZip{.program = "7zz"},
                                       .log = app.log(),
                                       .settings = app.settings(),
                                       .progress = [](const std::string&, std::int64_t, std::int64_t) {},
                                       .staging_counter = counter.next};
    ::sync();
    auto start = Clock::now();
    morvik::prepare_staging(run_context, context);
    morvik::install_ready_mods(run_context, context);
    ::sync();
    ours = std::min(ours, seconds_since(start));
    if (!run_context.failures.empty()) {
      std::fprintf(stderr, "install failed: %s\n", run_context.failures.front().c_str());
      return 1;
    }

    start = Clock::now();
    for (const auto& [id, file] : pack.archives) {
      if (!run("7zz", {"x", "-y", "-bd", "-o" + (root / "floor" / "x" / id).string(), file.string()})) return 1;
    }
    fs::create_directories(root / "floor" / "mods");
    for (const auto& [id, file] : pack.archives) {
      for (const auto& entry : fs::directory_iterator(root / "floor" / "x" / id)) {
        if (!run("cp", {"-r", entry.path().string(), (root / "floor" / "mods").string()})) return 1;
      }
    }
    ::sync();
    floor = std::min(floor, seconds_since(start));
  }
  std::printf("install: %.3f s; floor (7zz x + cp -r): %.3f s; ratio %.2f (best of 3 each)\n", ours, floor,
              ours / floor);
  return 0;
}
