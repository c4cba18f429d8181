#include "shell/settings_commands.hpp"

#include <array>
#include <string_view>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "game/game_location.hpp"

namespace morvik {
namespace {

// The keys the page may write, in the order they are taken.
constexpr std::array<std::string_view, 13> kPageWritableKeys = {
    "archivesPath",     "skyrimPath",        "baseDirPath",      "activeServerId", "mo2Enabled",
    "isolatedGame",     "discordPresence",   "voiceInputDevice", "voiceOutputDevice",
    "voiceActivation",  "voiceThresholdDb",  "voiceGainDb",      "voiceOutputVolume"};

constexpr std::array<std::string_view, 6> kVoiceKeys = {"voiceActivation",   "voiceGainDb",
                                                        "voiceInputDevice",  "voiceOutputDevice",
                                                        "voiceOutputVolume", "voiceThresholdDb"};

Json settings_view(App& app) {
  SettingsStore& s = app.settings();
  const Json servers = s.get("cachedServers");
  Json active_id = nullptr;
  if (const auto active = s.active_server(); active && active->is_object() && active->contains("id")) {
    active_id = active->at("id");
  }
  Json voice = Json::object();
  for (const auto key : kVoiceKeys) voice[std::string(key)] = s.get(key);
  const Json discord_user = s.get_string("gameSession").empty() ? Json() : s.get("discordUser");
  return Json{{"skyrimPath", s.get_string("skyrimPath")},
              {"baseDirPath", install_base_dir(app)},
              {"archivesPath", s.get_string("archivesPath")},
              {"activeServerId", active_id},
              {"mo2Enabled", s.get("mo2Enabled")},
              {"isolatedGame", s.get("isolatedGame")},
              {"discordPresence", s.get("discordPresence")},
              {"voice", voice},
              {"multiServer", servers.is_array() && servers.size() > 1},
              {"servers", servers},
              {"discordUser", discord_user}};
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
      const std::filesystem::path dir(path->get<std::string>());
      entries.emplace_back("gameStore", has_game_exe(dir) ? detect_game_store(dir) : std::string());
    }
  }
  app.settings().set_many(std::move(entries));
  // Rich Presence follows `discordPresence` once the presence client is part of the launcher.
  return nullptr;
}

}  // namespace

void refresh_server_list(App& app) {
  auto reply = json_get(app, api_url(app.env(), "/api/servers"), {}, app.timeouts().request);
  if (!reply || !reply->is_array() || reply->empty()) return;  // keep the last known list
  const std::string active = app.settings().get_string("activeServerId");
  const Json* chosen = &reply->front();
  for (const auto& entry : *reply) {
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string() && entry["id"] == active) {
      chosen = &entry;
      break;
    }
  }
  SettingsEntries entries;
  if (chosen->is_object() && chosen->contains("id")) entries.emplace_back("activeServerId", chosen->at("id"));
  entries.emplace_back("cachedServers", std::move(*reply));  // last: `chosen` points into the reply
  app.settings().set_many(std::move(entries));
}

void register_settings_commands(Dispatcher& dispatcher) {
  dispatcher.add("settings_load", settings_load);
  dispatcher.add("settings_save", settings_save);
}

}  // namespace morvik
