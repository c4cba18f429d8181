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

// A folder's files found without regard to letter case (as Windows finds them), each folder listed
// once however many names are asked for in it: a launch asks for hundreds of plugins in every mod.
// Paths are split on "/" and "\\"; empty and "." segments are skipped and ".." finds nothing.
class FolderIndex {
 public:
  explicit FolderIndex(std::filesystem::path root) : m_root(std::move(root)) {}
  [[nodiscard]] bool contains(std::string_view relative);

 private:
  struct Listing {
    std::filesystem::path real;                               // the folder as spelled on disk
    // names folded as the resolver folds them → the names on disk, in byte order
    std::unordered_map<std::string, std::vector<std::string>> entries;
  };
  Listing& listing(const std::filesystem::path& real);
  std::filesystem::path m_root;
  std::unordered_map<std::string, Listing> m_listings;  // by the folder's path on disk
};

// Where the client's and the server's files may be: `Data` of the game folder, and in MO2 mode any
// folder directly inside the instance's `mods` (enabled or not).
class ClientFileIndex {
 public:
  ClientFileIndex(const std::filesystem::path& game, bool mo2_mode, const std::filesystem::path& mods_dir);
  // Whether `relative` (a path inside Data, such as "SKSE/Plugins/x.dll") is in one of them.
  [[nodiscard]] bool found(std::string_view relative);
  // Whether `relative` is in the game folder itself.
  [[nodiscard]] bool in_game(std::string_view relative) { return m_game.contains(relative); }

 private:
  FolderIndex m_game;
  std::vector<FolderIndex> m_mods;
};

// Whether the client's three files are installed (in Data, or in MO2 mode in any mod folder of the
// instance) and the Engine Fixes preloader is in place; `message` says which preloader is missing.
struct ClientFilesCheck {
  bool present = false;
  std::optional<std::string> message;
};
[[nodiscard]] ClientFilesCheck client_files_present(const std::filesystem::path& game, bool mo2_mode,
                                                    const std::optional<std::string>& runtime,
                                                    const std::filesystem::path& mods_dir);
[[nodiscard]] ClientFilesCheck client_files_present(ClientFileIndex& index, const std::optional<std::string>& runtime);

// The client's own files, inside Data.
inline constexpr std::array<std::string_view, 3> kClientFiles = {
    "Platform/Plugins/skymp5-client.js", "SKSE/Plugins/SkyrimPlatform.dll", "SKSE/Plugins/MpClientPlugin.dll"};
inline constexpr std::string_view kEngineFixesMissing =
    "Brakuje pliku SKSE/Plugins/EngineFixes.dll. Zaktualizuj listę modów w launcherze.";
inline constexpr std::string_view kPreloaderMissing =
    "The Engine Fixes preloader dll is missing from the game folder; press PLAY (it will show UPDATE) to restore it.";

// Nothing when an update may start; else why not (the game or MO2 runs, or might: a process list
// that cannot be read counts as running).
[[nodiscard]] std::optional<std::string> check_processes_for_update(App& app);

}  // namespace morvik
