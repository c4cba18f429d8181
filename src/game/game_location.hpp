#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class FileDigestCache;
class GameExeDigests;
class Registry;
class SystemFolders;

inline constexpr std::string_view kGameExe = "SkyrimSE.exe";
inline constexpr std::string_view kSteam17104Runtime = "steam-1.7.104";

// True when the folder is named and holds SkyrimSE.exe as a regular file.
[[nodiscard]] bool has_game_exe(const std::filesystem::path& dir);

// The store the installation came from: "Steam", "GOG", "Epic Games", "Game Pass" or "Unknown".
[[nodiscard]] std::string detect_game_store(const std::filesystem::path& dir);

// Where the game may be, in the order tried: registry values, GOG game keys, Steam libraries.
[[nodiscard]] std::vector<std::filesystem::path> game_dir_candidates(const Registry& registry,
                                                                    const SystemFolders& folders);

// The first candidate that holds the game.
[[nodiscard]] std::optional<std::filesystem::path> detect_game_dir(const Registry& registry,
                                                                   const SystemFolders& folders);

// "steam-1.7.104" for a Steam 1.7.104.0 installation, the one build with a client of its own.
[[nodiscard]] std::optional<std::string> detect_runtime(const std::filesystem::path& game_dir);

enum class ClientOffered { no, yes };

// Whether the server's /api/version reply offers a client for `runtime`.
[[nodiscard]] ClientOffered client_offered_in(const nlohmann::json& version_reply, std::string_view runtime);

// Whether the folder holds a game build the launcher can use; the error is the player's message.
// Executable digests come through the cache (one hash per file and modification time).
[[nodiscard]] std::expected<void, std::string> check_game_dir(const std::filesystem::path& dir, ClientOffered offered,
                                                              GameExeDigests& digests, FileDigestCache& file_digests);

}  // namespace morvik
