#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <array>
#include <optional>
#include <unordered_map>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// What one install run knows and collects; the steps read and fill it.
struct RunContext {
  bool mo2_mode = true;
  bool force = false;
  std::filesystem::path game;                  // the game folder in use when the run started
  std::optional<std::string> runtime;          // its runtime key
  nlohmann::json server = nullptr;             // the selected server record
  nlohmann::ordered_json plan;                 // the install plan
  std::optional<std::string> server_version;   // the server's client version for the runtime
  std::optional<nlohmann::json> server_info;   // the serverinfo reply
  std::vector<std::string> warnings;           // joined into the result's warning
  bool up_to_date = false;                     // filesVersion equalled the server's version at the start
  std::vector<std::size_t> install_list;       // plan mods to (re)install, by index, in plan order
  struct RootFlags {
    bool skse = false;
    bool hash_changed = false;
    bool files_missing = false;
    bool modified = false;
    bool needs_root = false;
  } root;
  bool mesh_patches_due = false;
  std::vector<std::string> failures;            // one text per mod that failed

  // Archives and staging.
  std::stop_token cancel{};                     // the player's cancel
  bool background = false;                      // the automatic update: it never waits for the player
  std::map<std::string, std::filesystem::path> available;  // archive id → a file on disk with its digest
  std::set<std::filesystem::path> obtained;     // archives this run downloaded or picked up while waiting
  std::set<std::filesystem::path> prefetched;   // downloaded for it while the game was copied
  std::map<std::string, std::size_t> archive_uses;  // archive id → how many installs still need it
  std::vector<std::size_t> remaining;           // install-list mods not handled yet, in plan order
  std::size_t handled = 0;                      // install-list mods handled so far
  std::map<std::string, std::filesystem::path> extracted;  // archive id → its unpacked folder
};

// The archive a plan file comes from: its `archive` as text (a string as it is, a non-negative
// integer in decimal); "" when it names none.
[[nodiscard]] std::string archive_id_of(const nlohmann::ordered_json& file);
// The distinct archives that the files without `keep` come from, in order of first appearance.
[[nodiscard]] std::vector<std::string> needed_archives(const nlohmann::ordered_json& files);
// The plan's root files (empty when `root` is not an array) and its mods' file lists.
[[nodiscard]] const nlohmann::ordered_json& plan_root(const nlohmann::ordered_json& plan);
[[nodiscard]] const nlohmann::ordered_json& plan_mod_files(const nlohmann::ordered_json& mod);

// The payload of install:complete.
struct InstallResult {
  bool success = false;
  std::optional<std::string> error{};
  bool deferred = false;
  bool up_to_date = false;
  std::size_t mods_total = 0;
  std::vector<std::string> warnings{};
};
[[nodiscard]] nlohmann::json install_result_json(const InstallResult& result);

}  // namespace morvik
