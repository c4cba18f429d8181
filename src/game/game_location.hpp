#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvik {

class App;

inline constexpr std::string_view kGameExe = "SkyrimSE.exe";

// True when the folder is named and holds SkyrimSE.exe.
[[nodiscard]] bool has_game_exe(const std::filesystem::path& dir);

// The store the installation came from: "Steam", "GOG", "Epic Games", "Game Pass" or "Unknown".
[[nodiscard]] std::string detect_game_store(const std::filesystem::path& dir);

// The first well-known game folder that holds the game.
[[nodiscard]] std::optional<std::filesystem::path> detect_game_dir(App& app);

// When the saved game folder does not hold the game, look for one and remember what was found.
void auto_detect_game_path(App& app);

}  // namespace morvik
