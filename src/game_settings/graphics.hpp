#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "game_settings/ini_file.hpp"

namespace morvik {

inline constexpr int kDefaultFov = 80;

// A field of view from the page, the settings or the client: a finite number (or a text holding
// one), rounded and held to 60…140; nothing for anything else.
[[nodiscard]] std::optional<int> check_fov(const nlohmann::json& value);

// "90.0000": how the game's INI keys hold a field of view.
[[nodiscard]] std::string fov_ini_text(int fov);

// The first readable [Display] fDefaultWorldFOV of the custom INI, then of Skyrim.ini, checked.
[[nodiscard]] std::optional<int> ini_fov(const std::optional<IniModel>& custom, const std::optional<IniModel>& skyrim);

// The field of view in use: the player's choice (`chosen`, as the settings hold it), else the
// value of the INIs in the MO2 profile folder `profile`, else 80.
[[nodiscard]] int fov_in_use(const nlohmann::json& chosen, const std::filesystem::path& profile);

// The page's graphics members read from the profile's SkyrimPrefs.ini (`prefs`), with Skyrim.ini
// (`skyrim`) asked for keys that file lacks: window mode, size, invert Y, the seven choices (the
// best-matching option) and six switches. `fov`, `exists` and `ok` are the caller's.
[[nodiscard]] nlohmann::json read_graphics(const IniModel& prefs, const IniModel& skyrim);

// The SkyrimPrefs.ini changes for the page's graphics object. Every value is checked before it can
// reach the INI writer: a size must be a whole number within 320…16 384, a choice one of its
// options, a switch true or false. The error is the player's text.
[[nodiscard]] std::expected<IniChanges, std::string> graphics_changes(const nlohmann::json& g);

// The client's own record of the field of view ("//" then a JSON object): the value in use in the
// game (`fov`) and the launcher's value as the client last saw it (`fovLauncher`, 0 when missing).
struct ClientFov {
  int in_game = 0;
  int launcher = 0;
};
[[nodiscard]] std::optional<ClientFov> parse_client_fov(std::string_view text);

}  // namespace morvik
