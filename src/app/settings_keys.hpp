#pragma once

#include <array>
#include <string_view>

// The names of the settings document's keys, each with the module that writes it. They live here,
// beside the store, because readers sit on lower floors than most writers (the server client
// reads the Discord session that the accounts write).
namespace morvik::settings_keys {

// The page (settings_save) and the start-up / settings_load auto-detection.
inline constexpr std::string_view kSkyrimPath = "skyrimPath";
// Derived from skyrimPath by settings_save and the auto-detection.
inline constexpr std::string_view kGameStore = "gameStore";
// The page; the creation of the launcher's own game copy.
inline constexpr std::string_view kBaseDirPath = "baseDirPath";
inline constexpr std::string_view kIsolatedGame = "isolatedGame";
// The page.
inline constexpr std::string_view kArchivesPath = "archivesPath";
inline constexpr std::string_view kMo2Enabled = "mo2Enabled";
inline constexpr std::string_view kDiscordPresence = "discordPresence";
// The page; the server list refresh of settings_load.
inline constexpr std::string_view kActiveServerId = "activeServerId";
inline constexpr std::string_view kCachedServers = "cachedServers";
// The page: the voice chat's choices, which the game's client reads.
inline constexpr std::array<std::string_view, 6> kVoiceKeys = {"voiceActivation",   "voiceGainDb",
                                                               "voiceInputDevice",  "voiceOutputDevice",
                                                               "voiceOutputVolume", "voiceThresholdDb"};
// The Discord login and logout.
inline constexpr std::string_view kDiscordUser = "discordUser";
inline constexpr std::string_view kGameSession = "gameSession";
inline constexpr std::string_view kGameProfileId = "gameProfileId";
// The Nexus Mods account.
inline constexpr std::string_view kNexusOauth = "nexusOauth";
inline constexpr std::string_view kNexusUser = "nexusUser";
// The Creations step: the names of the plan's Creation files.
inline constexpr std::string_view kCreationFiles = "creationFiles";
// The install run.
inline constexpr std::string_view kFilesVersion = "filesVersion";
inline constexpr std::string_view kForcedDefaultsApplied = "forcedDefaultsApplied";
inline constexpr std::string_view kInstalledRootHash = "installedRootHash";
inline constexpr std::string_view kRootFiles = "rootFiles";        // files the pack puts into the game's root
inline constexpr std::string_view kModpackState = "modpackState";  // "failed" while a run is unfinished

// The graphics editor, and the adoption of a field of view changed in the game.
inline constexpr std::string_view kFov = "fov";
// The hotkey editors while the game runs; removed once written into the game folder.
inline constexpr std::string_view kPendingClientHotkeys = "pendingClientHotkeys";
inline constexpr std::string_view kPendingGameHotkeys = "pendingGameHotkeys";

}  // namespace morvik::settings_keys
