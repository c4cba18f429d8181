// A run with nothing to do on an installed pack of 1 000 mods and 100 000 files: the checks a
// run makes of an up-to-date MO2 instance (each mod's marker, folder size and the digests of its
// code and plugins, the game folder's root files) and the profile it writes, beside the floor of
// an lstat of every file plus the digests the checks need. Prints both, the ratio and the peak
// resident memory.
//   nothing_to_do_bench <folder>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/log.hpp"
#include "bench_app.hpp"
#include "common/file_digest_cache.hpp"
#include "common/sha256.hpp"
#include "install/manifest.hpp"
#include "install/mesh_table.hpp"
#include "install/mo2_mod_install.hpp"
#include "install/staging.hpp"
#include "install/verification.hpp"
#include "mo2/mod_folders.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A figure of /proc/self/status in KB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// Starts the peak resident figure (VmHWM) afresh from the current size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
  // The manifest as the backend serves it: each mod one archive and a hundred files.
  nlohmann::json mods = nlohmann::json::array();
  std::vector<fs::path> all_files;
  std::vector<fs::path> hashed_files;
  for (int m = 0; m < 1000; ++m) {
    const std::string name = "Mod " + std::to_string(m);
    const std::string key = "archive-" + std::to_string(m);
    nlohmann::json files = nlohmann::json::array();
    files.push_back({{"archive", key + ".7z"}, {"key", key}, {"sha256", std::string(64, 'c')}, {"size", 123456789},
                     {"url", "https://files.example/" + key + ".7z"}});
    std::uint64_t total = 0;
    for (int f = 0; f < 100; ++f) {
      // Two plugins or scripts per mod are checked by digest; the rest (textures) by size.
      const bool code = f < 2;
      const std::string folder = code ? "Scripts" : "textures/m" + std::to_string(m);
      const std::string file = code ? "m" + std::to_string(m) + "_" + std::to_string(f) + ".pex" : "t" + std::to_string(f) + ".dds";
      const std::string to = folder + "/" + file;
      const std::string bytes = name + " " + to + std::string(code ? 4096 : 512, 'x');
      write_file(base / "mods" / name / to, bytes);
      all_files.push_back(base / "mods" / name / to);
      if (code) hashed_files.push_back(base / "mods" / name / to);
      files.push_back({{"file", file},
                       {"to", folder},
                       {"from", key + "/Data/" + folder},
                       {"sha256", morvik::sha256_hex(bytes)},
                       {"size", bytes.size()}});
      total += bytes.size();
    }
    const std::string hash = morvik::sha256_hex(name);
    write_file(base / "mods" / name / "meta.ini", morvik::managed_mod_meta(name, 0, hash));
    mods.push_back({{"name", name}, {"modId", m}, {"version", "1.0"}, {"hash", hash}, {"size", total}, {"files", files}});
  }
  std::printf("installed pack: %zu mods, %zu files (%zu checked by digest)\n", mods.size(), all_files.size(), hashed_files.size());
  // The manifest as the launcher receives it: text from the backend, parsed and turned into the
  // plan by the run. The generator's own copy goes before the memory is measured.
  const std::string manifest_text = nlohmann::json{{"version", "2.4.0"}, {"mods", mods}}.dump();
  mods = nlohmann::json();
  ::malloc_trim(0);
  const long before_kb = status_kb("VmRSS:");
  reset_peak_resident();

  morvik::App app(morvik::bench::bench_services(root, std::make_unique<morvik::MapEnvironment>(), std::make_unique<morvik::SystemClock>()));
  const morvik::PlanContext plan_context{
      .mesh_table = morvik::load_mesh_table(), .exe_digests = app.state().game_exe_digests, .log = app.log()};
  morvik::StagingCounter counter;
  double ours = 0;
  double plan_part = 0;
  for (int round = 0; round < 2; ++round) {
    morvik::FileDigestCache digests;  // a launcher started afresh: nothing cached
    morvik::RunContext run;
    run.mo2_mode = true;
    run.game = game;
    const auto start = Clock::now();
    auto plan = morvik::build_install_plan_from_text(manifest_text, std::nullopt, plan_context);
    if (!plan) {
      std::fprintf(stderr, "the generated manifest was refused: %s\n", plan.error().c_str());
      return 1;
    }
    run.plan = std::move(*plan);
    const double planned_at = seconds_since(start);  // the text read and the plan built, as one pass
    const morvik::VerifyContext verify{.mods_dir = base / "mods", .base = base, .digests = digests, .log = app.log(), .progress = {}};
    const morvik::StageContext stage{.base = base,
                                     .mods_dir = base / "mods",
                                     .profile_dir = base / "profiles" / "MorvikRP",
                                     .seven_zip = morvik::SevenZip{.program = "7zz"},
                                     .log = app.log(),
                                     .settings = app.settings(),
                                     .progress = [](const std::string&, std::int64_t, std::int64_t) {},
                                     .staging_counter = counter.next};
    morvik::verify_mods(run, verify);
    morvik::check_root(run, verify, "", morvik::SkseTable{});
    const auto finished = morvik::finish_profile(run, stage);
    const double took = seconds_since(start);
    if (round == 0 || took < ours) {
      ours = took;
      plan_part = planned_at;
    }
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
  std::printf("nothing to do (manifest parse and plan, checks, profile): %.3f s; floor (lstat of every file + the digests): %.3f s; "
              "ratio %.2f (best of 2 each)\n",
              ours, floor, ours / floor);
  std::printf("of which: manifest read into the plan %.3f s, checks and profile %.3f s\n", plan_part, ours - plan_part);
  std::printf("resident memory: %.0f MB before the runs (the manifest's text and the file lists included), peak %.0f MB "
              "during them; the process's peak with the generator %.0f MB\n",
              static_cast<double>(before_kb) / 1024.0, static_cast<double>(status_kb("VmHWM:")) / 1024.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
