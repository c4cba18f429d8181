#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// The folder of a mod inside the instance's `mods`: the mod name without the characters Windows
// forbids in file names (< > : " / \ | ? *). A name that would still not be one plain folder
// ("", ".", "..", trailing dots or spaces, control characters, a reserved device name such as CON
// or LPT1) is refused with the text the player sees.
[[nodiscard]] std::expected<std::string, std::string> mod_folder_name(std::string_view mod_name);

// The folder of the launcher's own SKSE mod, and the swap backup of a mod folder (`{folder}.stale`).
inline constexpr std::string_view kSkseModFolder = "SKSE";
inline constexpr std::string_view kSwapBackupSuffix = ".stale";

// Whether a mod folder name is one the launcher itself uses inside `mods` (letter case ignored):
// its SKSE mod, a swap backup ("….stale"), its own hidden folders (".morvik…") or a separator
// ("…_separator"). A pack mod of such a name would overwrite, or be removed as, the launcher's own.
[[nodiscard]] bool is_reserved_mod_folder(std::string_view folder);

// meta.ini of a mod the launcher manages (CR LF lines, ending in CR LF).
[[nodiscard]] std::string managed_mod_meta(const std::string& folder_name, std::int64_t mod_id, std::string_view hash);
// meta.ini of a separator the launcher manages.
[[nodiscard]] std::string separator_meta(const std::string& folder_name);

// The value of `key` in a mod folder's meta.ini (the first "key = value" line, the key compared
// without regard to case, the value trimmed); "" when the file or the key is missing.
[[nodiscard]] std::string read_mod_meta(const std::filesystem::path& mods_dir, std::string_view mod_name,
                                        std::string_view key);

}  // namespace morvik
