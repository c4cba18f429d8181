#pragma once

#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

// The demo world's generated content: real 7z archives of the mod pack (made with 7zz from the
// recipe folders), a synthetic game folder, and the install manifest that names them with their
// digests computed at start.
class DemoWorld {
 public:
  // Builds everything under `dir`; archive addresses start with `files_url`. Throws when 7zz is
  // missing or fails.
  DemoWorld(const std::filesystem::path& recipes, const std::filesystem::path& dir, const std::string& files_url);

  [[nodiscard]] const std::string& manifest_text() const { return m_manifest_text; }
  [[nodiscard]] const std::filesystem::path& archives_dir() const { return m_archives; }
  [[nodiscard]] const std::filesystem::path& game_dir() const { return m_game; }

 private:
  nlohmann::json pack_mod(const std::filesystem::path& recipes, const nlohmann::json& recipe, const std::string& files_url);

  std::filesystem::path m_archives;
  std::filesystem::path m_game;
  std::string m_manifest_text;
};

// GET {base}/api/manifest (ETag, If-None-Match → 304) and GET {base}/files/archives/{name} (ranges).
void add_world_routes(httplib::Server& server, const std::string& base, const DemoWorld& world);
