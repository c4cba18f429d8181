#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class App;
class Dispatcher;

inline constexpr std::string_view kGameExe = "SkyrimSE.exe";
inline constexpr std::string_view kSteam17104Runtime = "steam-1.7.104";

// True when the folder is named and holds SkyrimSE.exe.
[[nodiscard]] bool has_game_exe(const std::filesystem::path& dir);

// The store the installation came from: "Steam", "GOG", "Epic Games", "Game Pass" or "Unknown".
[[nodiscard]] std::string detect_game_store(const std::filesystem::path& dir);

// Where the game may be, in the order tried: registry values, GOG game keys, Steam libraries.
[[nodiscard]] std::vector<std::filesystem::path> game_dir_candidates(App& app);

// The first candidate that holds the game.
[[nodiscard]] std::optional<std::filesystem::path> detect_game_dir(App& app);

// "steam-1.7.104" for a Steam 1.7.104.0 installation, the one build with a client of its own.
[[nodiscard]] std::optional<std::string> detect_runtime(const std::filesystem::path& game_dir);

enum class ClientOffered { no, yes };

// Whether the folder holds a game build the launcher can use; the error is the player's message.
[[nodiscard]] std::expected<void, std::string> check_game_dir(App& app, const std::filesystem::path& dir,
                                                              ClientOffered offered);

// Lower-case SHA-256 of the file, cached on its path and modification time; "" when unreadable.
[[nodiscard]] std::string file_sha256(App& app, const std::filesystem::path& file);

// Replaces the accepted 1.6 executable digests (an install manifest's `gameExes`).
void set_accepted_exe_digests(App& app, const std::vector<std::string>& digests);

// When the saved game folder does not hold the game, look for one and remember what was found.
void auto_detect_game_path(App& app);

// game_detect_path and game_check_path.
void register_game_location_commands(Dispatcher& dispatcher);

}  // namespace morvik
