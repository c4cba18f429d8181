#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class Log;

// The stylesheet MO2 starts with: the first present of a fixed list of dark styles, else the first
// "*dark*.qss"; nothing when none (or the folder cannot be listed).
[[nodiscard]] std::optional<std::string> stylesheet_choice(const std::filesystem::path& base);

// ModOrganizer.ini as the launcher first writes it (CR LF lines, ending in CR LF).
[[nodiscard]] std::string new_mo2_ini(const std::filesystem::path& game, const std::filesystem::path& base,
                                      const std::optional<std::string>& style);

// An existing ModOrganizer.ini brought in line: the game path, one SKSE executable entry for this
// game folder (added only when none exists), and the eight managed [Settings] lines. Lines are
// joined with CR LF, as MO2 writes them.
[[nodiscard]] std::string edit_mo2_ini(std::string_view text, const std::filesystem::path& game,
                                       const std::filesystem::path& base);

// Whether ModOrganizer.ini names an executable titled "SKSE".
[[nodiscard]] bool has_skse_executable(const std::filesystem::path& base);

// The instance's folders, portable.txt, ModOrganizer.ini, the game edition for Steam and GOG
// stores, and the profile's modlist.txt, plugins.txt and loadorder.txt. Failures are ignored or
// logged: the instance stays usable as it was.
void configure_instance(const std::filesystem::path& base, const std::filesystem::path& game, std::string_view store,
                        const std::optional<std::vector<std::string>>& plugins, Log& log);

// MO2's handler list: nxm links for Skyrim SE go to this instance's ModOrganizer.exe.
[[nodiscard]] std::string nxmhandler_ini(const std::filesystem::path& base);

}  // namespace morvik
