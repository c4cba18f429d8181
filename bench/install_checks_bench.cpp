// The install run's checks on generated data, each beside its anchor:
//   install_checks_bench mesh <folder>     a 1 GiB archive with 24 models among a large filler:
//                                          the mesh patch build's time and the bytes it read
//   install_checks_bench verify <folder>   a mod of 20 000 files (2 000 plugins and DLLs of 256
//                                          KiB): a bare lstat walk of the same list, the first
//                                          verification (hashing) and the second (cached digests)
// bench/install_checks.sh runs both, and the hashing once on one core and once on two.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/log.hpp"
#include "common/file_digest_cache.hpp"
#include "common/sha256.hpp"
#include "install/mesh_patches.hpp"
#include "install/verification.hpp"
#include "support/bsa_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes this process has read through read(2) and its kin so far.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

int mesh(const fs::path& folder) {
  std::vector<morvik::test::BsaMember> members;
  std::vector<morvik::MeshModel> models;
  for (int i = 0; i < 24; ++i) {
    std::string model(200'000 + i, static_cast<char>('a' + i % 26));
    const std::string name = "model" + std::to_string(i) + ".nif";
    members.push_back({"meshes\\patched", name, model});
    std::string fixed = model;
    fixed[100] = 'Z';
    models.push_back({.member = "meshes/patched/" + name,
                      .to = "meshes/patched/" + name,
                      .sha256 = morvik::sha256_hex(fixed),
                      .source_sha256 = morvik::sha256_hex(model),
                      .size = model.size(),
                      .edits = {{.offset = 100, .before = {static_cast<std::uint8_t>(model[100])}, .after = {'Z'}}}});
  }
  members.push_back({"textures\\filler", "filler.dds", std::string(1ull << 30, 'f')});
  const fs::path data = folder / "Game" / "Data";
  write_file(data / "Meshes.bsa", morvik::test::build_bsa(members));
  members.clear();
  const auto archive_size = fs::file_size(data / "Meshes.bsa");
  const long long before = bytes_read();
  const auto start = Clock::now();
  const auto built = morvik::build_mesh_patches(folder / "Game", std::nullopt, {{.bsa = "Meshes.bsa", .models = models}});
  const double took = seconds_since(start);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  std::printf("mesh patches: %zu models from a %.0f MiB archive in %.3f s, %.1f MiB read (%.2f%% of the archive)\n",
              built->size(), archive_size / 1048576.0, took, (bytes_read() - before) / 1048576.0,
              100.0 * static_cast<double>(bytes_read() - before) / static_cast<double>(archive_size));
  return 0;
}

int verify(const fs::path& folder) {
  const fs::path mod = folder / "mods" / "Big Mod";
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::uint32_t x = 1;
  for (int i = 0; i < 20'000; ++i) {
    const bool code = i % 10 == 0;
    const std::string to = code ? "SKSE/Plugins/p" + std::to_string(i) + (i % 20 == 0 ? ".dll" : ".esp")
                                : "textures/t" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dds";
    std::string bytes(code ? 262'144 : 2'048, '\0');
    for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    write_file(mod / to, bytes);
    files.push_back({{"to", to}, {"size", bytes.size()}, {"sha256", morvik::sha256_hex(bytes)}});
  }
  write_file(mod / "meta.ini", "[General]\r\nmorvikKveldHash=h\r\n");
  morvik::RunContext run;
  run.plan = {{"mods", {{{"name", "Big Mod"}, {"hash", "h"}, {"files", files}}}}};
  morvik::Log log(folder / "bench.log", morvik::Log::Console::none);
  morvik::FileDigestCache digests;
  const morvik::VerifyContext context{.mods_dir = folder / "mods", .base = folder, .digests = digests, .log = log, .progress = {}};

  auto start = Clock::now();
  std::size_t statted = 0;
  for (const auto& file : files) {
    struct stat info {};
    statted += ::lstat((mod / file["to"].get<std::string>()).c_str(), &info) == 0 ? 1 : 0;
  }
  const double floor = seconds_since(start);
  start = Clock::now();
  const auto first = morvik::verify_mod(run.plan["mods"][0], run, context);
  const double hashing = seconds_since(start);
  start = Clock::now();
  const auto second = morvik::verify_mod(run.plan["mods"][0], run, context);
  const double cached = seconds_since(start);
  if (first != morvik::ModCheck::intact || second != morvik::ModCheck::intact || statted != files.size()) {
    std::fprintf(stderr, "the generated mod did not verify\n");
    return 1;
  }
  std::printf("verify: stat floor %.3f s, first run %.3f s (of which hashing 2 000 files: %.3f s), unchanged rerun %.3f s "
              "(%.2fx the floor)\n",
              floor, hashing, hashing - cached, cached, cached / floor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: install_checks_bench mesh|verify <folder>\n");
    return 2;
  }
  return std::string(argv[1]) == "mesh" ? mesh(argv[2]) : verify(argv[2]);
}
