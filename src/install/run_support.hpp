#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class App;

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
  std::set<std::filesystem::path> downloaded;   // archives this run downloaded
};

// The payload of install:complete.
struct InstallResult {
  bool success = false;
  std::optional<std::string> error;
  bool deferred = false;
  bool up_to_date = false;
  std::size_t mods_total = 0;
  std::vector<std::string> warnings;
};
[[nodiscard]] nlohmann::json install_result_json(const InstallResult& result);

// A client version text: "{major}.{minor}.{patch}", then optionally "-v5.{build}", then optionally
// "-steam17104"; each number decimal (one leading "+" allowed) within 64 bits.
struct ClientVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::uint64_t> build;
  bool steam_17104 = false;
};
[[nodiscard]] std::optional<ClientVersion> parse_client_version(std::string_view text);

// Whether `candidate` is newer than `installed`: never across the 1.7.104 line, and a version
// without a build counts as the newest of its number.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view installed);

// The direct-mode record of what is installed in a game folder ("morvik-kveld-installed.json"):
// {"mods": {name: {"hash", "files"}}} plus whatever else it holds. Missing, unreadable or damaged
// reads as {"mods": {}}.
inline constexpr std::string_view kInstallStateFile = "morvik-kveld-installed.json";
[[nodiscard]] nlohmann::json read_install_state(const std::filesystem::path& game);
// Written whole (a temporary file, then a rename), pretty-printed; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_install_state(const std::filesystem::path& game,
                                                                   const nlohmann::json& state);
// The record's entry for a plan mod: its hash text and the `to` of each of its files.
[[nodiscard]] nlohmann::json install_state_entry(const nlohmann::json& plan_mod);

// Whether the client's three files are installed (in Data, or in MO2 mode in any mod folder of the
// instance) and the Engine Fixes preloader is in place; `message` says which preloader is missing.
struct ClientFilesCheck {
  bool present = false;
  std::optional<std::string> message;
};
[[nodiscard]] ClientFilesCheck client_files_present(const std::filesystem::path& game, bool mo2_mode,
                                                    const std::optional<std::string>& runtime,
                                                    const std::filesystem::path& mods_dir);

// Nothing when an update may start; else why not (the game or MO2 runs, or might: a process list
// that cannot be read counts as running).
[[nodiscard]] std::optional<std::string> check_processes_for_update(App& app);

}  // namespace morvik
