// A run with nothing to do on an installed pack of 1 000 mods and 100 000 files: the checks a
// run makes of an up-to-date MO2 instance (each mod's marker, folder size and the digests of its
// code and plugins, the game folder's root files) and the profile it writes, beside the floor of
// an lstat of every file plus the digests the checks need. Prints both, the ratio and the peak
// resident memory.
//   nothing_to_do_bench <folder>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/log.hpp"
#include "bench_app.hpp"
#include "common/file_digest_cache.hpp"
#include "common/sha256.hpp"
#include "install/staging.hpp"
#include "install/verification.hpp"
#include "mo2/mod_folders.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nothing_to_do_bench <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path base = root / "MorvikRP";
  const fs::path game = root / "Game";
  fs::create_directories(game / "Data");
  nlohmann::ordered_json mods = nlohmann::ordered_json::array();
  std::vector<fs::path> all_files;
  std::vector<fs::path> hashed_files;
  for (int m = 0; m < 1000; ++m) {
    const std::string name = "Mod " + std::to_string(m);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    std::uint64_t total = 0;
    for (int f = 0; f < 100; ++f) {
      // Two plugins or scripts per mod are checked by digest; the rest (textures) by size.
      const bool code = f < 2;
      const std::string to = code ? "Scripts/m" + std::to_string(m) + "_" + std::to_string(f) + ".pex"
                                  : "textures/m" + std::to_string(m) + "/t" + std::to_string(f) + ".dds";
      const std::string bytes = name + " " + to + std::string(code ? 4096 : 512, 'x');
      write_file(base / "mods" / name / to, bytes);
      all_files.push_back(base / "mods" / name / to);
      if (code) hashed_files.push_back(base / "mods" / name / to);
      files.push_back({{"to", to}, {"size", bytes.size()}, {"sha256", morvik::sha256_hex(bytes)}});
      total += bytes.size();
    }
    const std::string hash = morvik::sha256_hex(name);
    write_file(base / "mods" / name / "meta.ini", morvik::managed_mod_meta(name, 0, hash));
    mods.push_back({{"name", name}, {"hash", hash}, {"size", total}, {"files", files}});
  }
  std::printf("installed pack: %zu mods, %zu files (%zu checked by digest)\n", mods.size(), all_files.size(), hashed_files.size());

  morvik::App app(morvik::bench::bench_services(root, std::make_unique<morvik::MapEnvironment>(), std::make_unique<morvik::SystemClock>()));
  morvik::StagingCounter counter;
  double ours = 0;
  for (int round = 0; round < 2; ++round) {
    morvik::FileDigestCache digests;  // a launcher started afresh: nothing cached
    morvik::RunContext run;
    run.mo2_mode = true;
    run.game = game;
    run.plan = {{"mods", mods}, {"archives", nlohmann::ordered_json::array()}, {"rootHash", ""}};
    const morvik::VerifyContext verify{.mods_dir = base / "mods", .base = base, .digests = digests, .log = app.log(), .progress = {}};
    const morvik::StageContext stage{.base = base,
                                     .mods_dir = base / "mods",
                                     .profile_dir = base / "profiles" / "MorvikRP",
                                     .seven_zip = morvik::SevenZip{.program = "7zz"},
                                     .log = app.log(),
                                     .settings = app.settings(),
                                     .progress = [](const std::string&, std::int64_t, std::int64_t) {},
                                     .staging_counter = counter.next};
    const auto start = Clock::now();
    morvik::verify_mods(run, verify);
    morvik::check_root(run, verify, "", morvik::SkseTable{});
    const auto finished = morvik::finish_profile(run, stage);
    ours = round == 0 ? seconds_since(start) : std::min(ours, seconds_since(start));
    if (!run.install_list.empty() || !finished) {
      std::fprintf(stderr, "the generated pack did not verify (%zu to install)\n", run.install_list.size());
      return 1;
    }
  }

  double floor = 0;
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    std::size_t seen = 0;
    for (const auto& file : all_files) {
      struct stat info {};
      seen += ::lstat(file.c_str(), &info) == 0 ? 1 : 0;
    }
    for (const auto& file : hashed_files) seen += morvik::sha256_file(file) ? 1 : 0;
    const double took = seconds_since(start);
    floor = round == 0 ? took : std::min(floor, took);
    if (seen != all_files.size() + hashed_files.size()) return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("nothing to do: %.3f s; floor (lstat of every file + the digests): %.3f s; ratio %.2f; peak resident memory %.0f MB "
              "(best of 2 each)\n",
              ours, floor, ours / floor, usage.ru_maxrss / 1024.0);
  return 0;
}
