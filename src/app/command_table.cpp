#include "app/command_table.hpp"

#include <algorithm>
#include <array>

namespace morvik {
namespace {

constexpr ArgumentDefinition kData[] = {{"data", ArgType::any, Presence::required}};
constexpr ArgumentDefinition kTitle[] = {{"title", ArgType::string, Presence::optional}};
constexpr ArgumentDefinition kDir[] = {{"dir", ArgType::string, Presence::required}};
constexpr ArgumentDefinition kGraphics[] = {{"g", ArgType::object, Presence::required}};
constexpr ArgumentDefinition kFov[] = {{"v", ArgType::number, Presence::required}};
constexpr ArgumentDefinition kHotkeys[] = {{"h", ArgType::object, Presence::required}};
constexpr ArgumentDefinition kKeys[] = {{"keys", ArgType::object, Presence::required}};
constexpr ArgumentDefinition kUrl[] = {{"url", ArgType::string, Presence::required}};
constexpr ArgumentDefinition kInstallStart[] = {{"mode", ArgType::string, Presence::required},
                                     {"opts", ArgType::object, Presence::required}};
constexpr ArgumentDefinition kOpts[] = {{"opts", ArgType::object, Presence::required}};
constexpr ArgumentDefinition kCreateIsolated[] = {{"baseDir", ArgType::string, Presence::optional},
                                       {"opts", ArgType::object, Presence::required}};
constexpr ArgumentDefinition kKind[] = {{"kind", ArgType::string, Presence::required}};
constexpr std::span<const ArgumentDefinition> kNone;

constexpr auto S = Mode::sync;
constexpr auto B = Mode::background;

constexpr std::array kCommands = std::to_array<CommandDefinition>({
    {"settings_load", kNone, B, "shell/settings_commands"},
    {"settings_save", kData, S, "shell/settings_commands"},
    {"dialog_open_folder", kTitle, B, "shell/shell_commands"},
    {"game_detect_path", kNone, S, "game/game_commands"},
    {"game_check_path", kDir, B, "game/game_commands"},
    {"graphics_load", kNone, S, "game/editor_commands"},
    {"graphics_save", kGraphics, S, "game/editor_commands"},
    {"graphics_save_fov", kFov, S, "game/editor_commands"},
    {"hotkeys_load", kNone, S, "game/editor_commands"},
    {"hotkeys_save", kHotkeys, B, "game/editor_commands"},
    {"game_hotkeys_load", kNone, S, "game/editor_commands"},
    {"game_hotkeys_save", kKeys, S, "game/editor_commands"},
    {"api_status", kNone, B, "api/api_commands"},
    {"api_news", kNone, B, "api/api_commands"},
    {"api_serverinfo", kNone, B, "api/api_commands"},
    {"api_modlist", kNone, B, "game/game_commands"},
    {"discord_login", kNone, B, "accounts/accounts_commands"},
    {"discord_logout", kNone, S, "accounts/accounts_commands"},
    {"app_check_update", kNone, B, "updater/updater_commands"},
    {"app_install_update", kNone, B, "updater/updater_commands"},
    {"open_external", kUrl, S, "shell/shell_commands"},
    {"launch_skse", kNone, B, "launch/launch_commands"},
    {"cancel_launch_queue", kNone, S, "launch/launch_commands"},
    {"files_update_check", kNone, B, "install/install_commands"},
    {"game_is_running", kNone, B, "launch/launch_commands"},
    {"install_start", kInstallStart, S, "install/install_commands"},
    {"install_cancel", kNone, S, "install/install_commands"},
    {"install_mo2_only", kOpts, B, "mo2/mo2_commands"},
    {"install_skse", kOpts, B, "install/install_commands"},
    {"install_masters", kOpts, B, "game/game_commands"},
    {"nexus_get_user", kNone, S, "accounts/accounts_commands"},
    {"nexus_logout", kNone, S, "accounts/accounts_commands"},
    {"nexus_login", kNone, B, "accounts/accounts_commands"},
    {"game_isolated_status", kNone, S, "game/game_commands"},
    {"install_status", kNone, S, "install/install_commands"},
    {"game_create_isolated", kCreateIsolated, B, "install/install_commands"},
    {"mo2_status", kNone, S, "mo2/mo2_commands"},
    {"mo2_open", kNone, S, "mo2/mo2_commands"},
    {"folder_open", kKind, S, "shell/shell_commands"},
});
static_assert(kCommands.size() == 39);

}  // namespace

std::span<const CommandDefinition> command_table() { return kCommands; }

const CommandDefinition* find_command_definition(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &CommandDefinition::name);
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace morvik
