#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class Log;


// Whether a server's load-order entry is a plain plugin file name: an .esp, .esm or .esl with no
// folder separator, drive, "..", or control character, short enough for a file name. Only such
// names become paths or plugin lines.
[[nodiscard]] bool is_plain_plugin_name(std::string_view name);

// The server's load order: the text entries of the server info's `loadOrder`, in order, without
// those that are not plain plugin names (each dropped one is logged).
[[nodiscard]] std::vector<std::string> server_plugins(const nlohmann::json& server_info, Log& log);

// Plugins.txt for the game without MO2: "*{plugin}" lines with CR LF, the base masters left out.
[[nodiscard]] std::string plugins_txt(const std::vector<std::string>& plugins);

// The DLLs directly in the game folder and directly in Data/SKSE/Plugins that the game, its stores,
// SKSE or the installed pack do not account for, as lower-case paths relative to the game folder.
// `root_files` and the install record's files name what the pack put there.
[[nodiscard]] std::vector<std::string> stray_dlls(const std::filesystem::path& game,
                                                  const std::vector<std::string>& root_files,
                                                  const nlohmann::json& install_state);

// OpenAnimationReplacer.ini with its [UI] section replaced by the launcher's (the mod's overlay
// and its hotkeys off): the previous lines but that section, then the fixed block.
[[nodiscard]] std::string open_animation_replacer_ini(std::string_view previous);

}  // namespace morvik
