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

}  // namespace morvik
