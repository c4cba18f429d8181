#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "demo_nexus.hpp"

// Where the synthetic game goes and how big it is.
struct DemoGameOptions {
  std::filesystem::path dir;       // empty: {world}/game/Skyrim Special Edition
  std::uint64_t archive_mb = 0;    // the texture and mesh archives together; 0: a few KB each
  std::filesystem::path cache;     // big archives kept between runs; empty: {world}/game-cache
};

// The demo world's generated content: real 7z archives of the mod pack (made with 7zz from the
// recipe folders), a synthetic game folder, and the install manifest that names them with their
// digests computed at start.
class DemoWorld {
 public:
  // Builds everything under `dir`; archive addresses start with `files_url`. Throws when 7zz is
  // missing or fails.
  DemoWorld(const std::filesystem::path& recipes, const std::filesystem::path& dir, const std::string& files_url,
            const DemoGameOptions& game = {});

  [[nodiscard]] const std::string& manifest_text() const { return m_manifest_text; }
  [[nodiscard]] const std::filesystem::path& archives_dir() const { return m_archives; }
  [[nodiscard]] const std::filesystem::path& game_dir() const { return m_game; }
  // The synthetic Mod Organizer 2 release archive and its SHA-256.
  [[nodiscard]] const std::filesystem::path& mo2_archive() const { return m_mo2; }
  [[nodiscard]] const std::string& mo2_sha256() const { return m_mo2_sha256; }
  // The master table for the demo's masters (MORVIK_MASTERS_TABLE) and the folder of its patches.
  [[nodiscard]] const std::filesystem::path& masters_table() const { return m_masters_table; }
  [[nodiscard]] std::filesystem::path patches_dir() const { return m_masters_table.parent_path(); }
  // The demo's SKSE release (for its Steam 1.6.1170 game) and the build table with its digests.
  [[nodiscard]] const std::filesystem::path& skse_archive() const { return m_skse_archive; }
  [[nodiscard]] const std::filesystem::path& skse_table() const { return m_skse_table; }
  // The archives the demo's Nexus hosts.
  [[nodiscard]] const std::vector<DemoNexusFile>& nexus_files() const { return m_nexus_files; }

 private:
  nlohmann::json pack_mod(const std::filesystem::path& recipes, const nlohmann::json& recipe, const std::string& files_url);

  std::filesystem::path m_archives;
  std::filesystem::path m_game;
  std::filesystem::path m_mo2;
  std::string m_mo2_sha256;
  void make_masters(const std::filesystem::path& dir);
  void make_game(const DemoGameOptions& options, const std::filesystem::path& cache);
  void make_skse(const std::filesystem::path& dir);

  std::filesystem::path m_skse_archive;
  std::filesystem::path m_skse_table;

  std::vector<DemoNexusFile> m_nexus_files;
  std::filesystem::path m_masters_table;
  std::string m_manifest_text;
};

// GET {base}/api/manifest (ETag, If-None-Match → 304), GET {base}/files/archives/{name} (ranges),
// GET {base}/files/cleaned-masters/{patch}, GET {base}/skse/beta/{archive} (the demo's SKSE site), and
// the fake GitHub release of MO2 at {base}/github/ModOrganizer2/modorganizer/releases/download/v2.5.2/.
void add_world_routes(httplib::Server& server, const std::string& base, const DemoWorld& world);

inline constexpr const char* kDemoMo2Path = "/github/ModOrganizer2/modorganizer/releases/download/v2.5.2/Mod.Organizer-2.5.2.7z";
