#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace morvik {

class App;

// The game's profile folders under Documents\My Games, in the order they are tried.
inline constexpr std::array<std::string_view, 4> kProfileFolderNames = {
    "Skyrim Special Edition", "Skyrim Special Edition GOG", "Skyrim Special Edition EPIC",
    "Skyrim Special Edition MS"};

// The Documents known folder, else USERPROFILE\Documents (an empty base when USERPROFILE is unset).
[[nodiscard]] std::filesystem::path documents_dir(App& app);

// The first profile folder that holds both SkyrimPrefs.ini and Skyrim.ini.
[[nodiscard]] std::optional<std::filesystem::path> find_game_profile_dir(App& app);

// SkyrimPrefs.ini of that folder.
[[nodiscard]] std::optional<std::filesystem::path> find_game_ini(App& app);

}  // namespace morvik
