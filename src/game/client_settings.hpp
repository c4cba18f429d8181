#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvik {

class App;

// The SkyMP client inside the game reads where to connect, who the player is and the player's
// keys, voice and field of view from two files in the game folder: the client settings file and
// the auth file. They are meant to be written by the install (without a session) and by the
// launch (again with the server's play token).

// The client's hotkeys: the hotkey editor's member, then the key of the client settings file.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kClientHotkeys = {{
    {"chatFocus", "chatFocusKeyCodes"},
    {"freeCursor", "freeCursorKeyCode"},
    {"voicePtt", "voicePushToTalkKeyCode"},
    {"hideUi", "hideUiKeyCode"},
    {"altInteract", "altInteractKeyCode"},
    {"emoteWheel", "emoteWheelKeyCode"},
}};

inline constexpr std::string_view kNoProfileId =
    "Brak identyfikatora profilu — zaloguj się przez Discord przed rozpoczęciem gry";

// Every writer of the client's files (the install, the launch, the hotkey editor, the logout)
// holds this lock from reading the settings to the last write, so no two writes interleave and no
// key saved meanwhile is lost.
struct ClientSettingsWrites {
  std::mutex mutex;
};

// Where the client settings file of `game` is (or is to be), its folders found without regard to
// letter case.
[[nodiscard]] std::optional<std::filesystem::path> client_settings_file(const std::filesystem::path& game);

// Writes the client settings file of `game` from the active server entry, the server info (the
// reply of /api/serverinfo), the settings and the field of view, and the auth file with an empty
// session; then the hotkeys that waited for this write are dropped from the settings. The error is
// the text the caller shows.
[[nodiscard]] std::expected<void, std::string> write_client_settings(App& app, const std::filesystem::path& game,
                                                                     const nlohmann::json& server_entry,
                                                                     const nlohmann::json& server_info);

// Where the auth file of `game` is (or is to be), its folders found without regard to letter case.
[[nodiscard]] std::optional<std::filesystem::path> client_auth_file(const std::filesystem::path& game);

// Writes the auth file beside the client settings file `settings_file` with `session` (empty, or
// the play token), readable by the owner alone. Nothing is written without a Discord user and a
// game profile id, which is an error too: the session would not reach the client. The error is the
// system's text (never the session).
[[nodiscard]] std::expected<void, std::string> write_client_auth(App& app, const std::filesystem::path& settings_file,
                                                                 std::string_view session);

// Overwrites the auth file of `game` with "//null" (the logout), so the next start carries no
// session; nothing when the folder has no place for it.
void clear_client_auth(App& app, const std::filesystem::path& game);

// The server port as the client takes it: a whole number of 0–65535, given as a number or as
// decimal digits; anything else is null.
[[nodiscard]] nlohmann::json client_server_port(const nlohmann::json& port);

}  // namespace morvik
