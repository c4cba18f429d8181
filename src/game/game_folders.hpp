#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvik {

class App;

inline constexpr std::string_view kCopyCompleteMarker = "vanilla-copy-complete.json";
// Written into a base folder the launcher installs into.
inline constexpr std::string_view kInstanceMarker = "morvik-instance.txt";

// {installation base folder}/skyrim: the launcher's own copy of the game.
[[nodiscard]] std::filesystem::path isolated_dir(App& app);
// {installation base folder}/profiles/MorvikRP: the Mod Organizer 2 profile.
[[nodiscard]] std::filesystem::path profile_dir(App& app);

// The copy holds the game and, for the 1.7.104 build, its completion marker.
[[nodiscard]] bool is_copy_ready(App& app);

// The copy when it is wanted and ready, else the player's own folder (possibly empty).
[[nodiscard]] std::filesystem::path active_game_dir(App& app);

// The folder an install step may write `what` into, or the player's message why there is none.
[[nodiscard]] std::expected<std::filesystem::path, std::string> target_game_dir(App& app, std::string_view what);

// A folder the launcher made (it holds one of the instance markers).
[[nodiscard]] bool is_instance_folder(const std::filesystem::path& dir);

// True when one folder lies inside the other (or both are the same), letter case ignored.
[[nodiscard]] bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The profile's copy of a game INI (name in lower case), seeded from the player's INI when missing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_profile_ini(App& app, std::string_view name);

// Gives the profile its game INIs from the player's installation `source`.
void seed_profile_inis(App& app, const std::filesystem::path& source);

// The one-time borderless window, the control map, an empty Skyrim.ccc in the copy and the
// profile's local INI settings.
void apply_game_defaults(App& app, const std::filesystem::path& game);

// The game's control-map override: Data/Interface/Controls/PC/controlmap.txt as the folder spells it.
[[nodiscard]] std::filesystem::path controlmap_target(const std::filesystem::path& game);

// Places the launcher's control map into the game's Data folder unless one is there.
void write_controlmap_override(App& app, const std::filesystem::path& game);

// The launcher's own files: the installed resource folder when it holds controlmap.txt, else the
// fallback folder.
[[nodiscard]] std::filesystem::path resource_folder(App& app);

}  // namespace morvik
