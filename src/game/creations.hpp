#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class App;

inline constexpr std::string_view kCreationsRecord = "creations-complete.json";
inline constexpr std::string_view kParkingFolder = "disabled CC mods";

// A Creation Club file by its name: "cc{3 letters}sse{3 digits}-….es[mlp]|.bsa", or one of the
// resource packs (letter case ignored).
[[nodiscard]] bool is_creation_club_file(std::string_view name);

// A file's last-write time as the Creations record writes it: "SystemTime { intervals: N }", N
// being 100-nanosecond intervals since 1601-01-01 (the Windows file time).
[[nodiscard]] std::optional<std::string> file_time_text(const std::filesystem::path& file);

// Makes every Creation file the plan's `creations` lists present in `game` in an accepted version:
// checked in place, else found in the player's installation or the folders other launchers park
// them in, and copied or moved back. Unchanged files (size and time as recorded for the same list)
// are not read. Gives the warning for the player (files used or kept in another version), or the
// failure text. `stop` ends it between files and during a copy (the target stays as it was).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> install_creations(
    App& app, const std::filesystem::path& game, const nlohmann::json& creations, std::stop_token stop = {});

// Moves Creation Club files parked in "{game}/disabled CC mods" back into Data, unless Data has
// them already. The error is the first failed move's.
[[nodiscard]] std::expected<void, std::string> restore_parked_creations(const std::filesystem::path& game);

// The session suffix of a Skyrim.ccc backup name, when the name is one.
[[nodiscard]] std::optional<std::string> catalog_backup_suffix(std::string_view file_name);

// Moves a non-empty Skyrim.ccc aside under a fresh suffix, leaves an empty one, and starts
// `launcher` in restore mode (detached, in a session of its own) to put it back after the game.
// Leftover backups of earlier sessions are restored first. Nothing when there is no list to hide.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> begin_catalog_session(
    const std::filesystem::path& game, const std::filesystem::path& launcher);
// The same with the launcher's own executable.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> begin_catalog_session(const std::filesystem::path& game);

// Puts the session's backup back, unless a non-empty Skyrim.ccc was written meanwhile.
[[nodiscard]] std::expected<void, std::string> restore_catalog(const std::filesystem::path& game, std::string_view suffix);

// The game's local data folders under LOCALAPPDATA (Plugins.txt, ContentCatalog.txt): those of
// the four stores that exist, else the Steam one; none without LOCALAPPDATA.
[[nodiscard]] std::vector<std::filesystem::path> local_game_data_dirs(App& app);

// Moves a ContentCatalog.txt that Skyrim 1.7 wrote (it crashes 1.6 at start) aside, in each of the
// game's local data folders under LOCALAPPDATA.
void quarantine_content_catalog(App& app);

}  // namespace morvik
