#include "shell/settings_commands.hpp"

#include <array>
#include <string_view>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "game/game_commands.hpp"
#include "game/game_location.hpp"
#include "launch/rich_presence.hpp"

namespace morvik {
namespace {

// The keys the page may write, in the order they are taken.
constexpr std::array<std::string_view, 13> kPageWritableKeys = {
    "archivesPath",     "skyrimPath",        "baseDirPath",      "activeServerId", "mo2Enabled",
    "isolatedGame",     "discordPresence",   "voiceInputDevice", "voiceOutputDevice",
    "voiceActivation",  "voiceThresholdDb",  "voiceGainDb",      "voiceOutputVolume"};

// The page's view of the settings, built from one snapshot so that a save running meanwhile
// cannot mix old and new values.
Json settings_view(App& app) {
  const Json doc = app.settings().snapshot();
  const auto value = [&doc](std::string_view key) {
    const auto it = doc.find(key);
    return it == doc.end() ? Json() : *it;
  };
  const auto text = [&value](std::string_view key) {
    const Json v = value(key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  Json active_id = nullptr;
  if (const auto active = SettingsStore::active_server_of(doc); active && active->is_object() && active->contains("id")) {
    active_id = active->at("id");
  }
  Json voice = Json::object();
  for (const auto key : settings_keys::kVoiceKeys) voice[std::string(key)] = value(key);
  const Json servers = value(settings_keys::kCachedServers);
  const std::string base = text(settings_keys::kBaseDirPath);
  return Json{{"skyrimPath", text(settings_keys::kSkyrimPath)},
              {"baseDirPath", base.empty() ? path_to_utf8(app.folders().default_base_dir()) : base},
              {"archivesPath", text(settings_keys::kArchivesPath)},
              {"activeServerId", active_id},
              {"mo2Enabled", value(settings_keys::kMo2Enabled)},
              {"isolatedGame", value(settings_keys::kIsolatedGame)},
              {"discordPresence", value(settings_keys::kDiscordPresence)},
              {"voice", voice},
              {"multiServer", servers.is_array() && servers.size() > 1},
              {"servers", servers},
              {"discordUser", text(settings_keys::kGameSession).empty() ? Json() : value(settings_keys::kDiscordUser)}};
}

CommandResult settings_load(App& app, const Json& /*args*/) {
  refresh_server_list(app);
  auto_detect_game_path(app);
  return settings_view(app);
}

CommandResult settings_save(App& app, const Json& args) {
  const Json& data = args.at("data");
  SettingsEntries entries;
  if (data.is_object()) {
    for (const auto key : kPageWritableKeys) {
      if (const auto it = data.find(key); it != data.end()) entries.emplace_back(std::string(key), *it);
    }
    if (const auto path = data.find("skyrimPath"); path != data.end() && path->is_string()) {
      const std::filesystem::path dir(path_from_utf8(path->get<std::string>()));
      entries.emplace_back(settings_keys::kGameStore, has_game_exe(dir) ? detect_game_store(dir) : std::string());
    }
  }
  app.settings().set_many(std::move(entries));
  // Turning the setting on while the game runs shows the presence at once; off ends it.
  if (data.is_object() && data.contains(settings_keys::kDiscordPresence)) presence_reapply(app);
  return nullptr;
}

}  // namespace

void refresh_server_list(App& app) {
  auto reply = json_get(app.api_http(), api_url(app.env(), "/api/servers"), {}, app.timeouts().request);
  if (!reply || !reply->is_array() || reply->empty()) return;  // keep the last known list
  // Read and written under one lock: a settings_save that lands meanwhile (the player picking a
  // server) is neither lost nor undone.
  app.settings().update([&reply](Json& doc) {
    const auto active = doc.find(settings_keys::kActiveServerId);
    const Json* chosen = &reply->front();
    for (const auto& entry : *reply) {
      if (active != doc.end() && active->is_string() && entry.is_object() && entry.contains("id") &&
          entry["id"].is_string() && entry["id"] == *active) {
        chosen = &entry;
        break;
      }
    }
    if (chosen->is_object() && chosen->contains("id")) doc[settings_keys::kActiveServerId] = chosen->at("id");
    doc[settings_keys::kCachedServers] = *reply;
  });
}

void register_settings_commands(Dispatcher& dispatcher) {
  dispatcher.add("settings_load", settings_load);
  dispatcher.add("settings_save", settings_save);
}

}  // namespace morvik
