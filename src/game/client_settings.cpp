#include "game/client_settings.hpp"

#include <charconv>
#include <system_error>

#include "app/app.hpp"
#include "common/json_text.hpp"
#include "app/settings_keys.hpp"
#include "game/game_folders.hpp"
#include "game_settings/graphics.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint64_t kLargestPort = 65'535;

// The previous file's object, or an empty one when it is missing or not a JSON object.
Json previous_settings(const fs::path& file) {
  const auto text = read_text_file(file);
  if (!text) return Json::object();
  Json doc = Json::parse(*text, nullptr, false);
  return !doc.is_discarded() && doc.is_object() ? doc : Json::object();
}

// A new object on every write: only the keys the client reads are carried over.
Json build_settings(App& app, const Json& previous, const Json& settings, const Json& entry, const Json& info) {
  Json out = Json::object();
  const Json& pending = json_member(settings, settings_keys::kPendingClientHotkeys);
  for (const auto& [member, key] : kClientHotkeys) {
    if (pending.is_object() && pending.contains(key)) {
      out[std::string(key)] = pending.at(std::string(key));
    } else if (previous.contains(key)) {
      out[std::string(key)] = previous.at(std::string(key));
    }
  }
  out["fov"] = fov_in_use(app.settings().get(settings_keys::kFov), profile_dir(app));
  for (const auto key : settings_keys::kVoiceKeys) {
    if (const Json& value = json_member(settings, key); !value.is_null()) out[std::string(key)] = value;
  }
  out["server-ip"] = json_member(entry, "address");
  out["server-port"] = client_server_port(json_member(entry, "port"));
  const Json& master_url = json_member(info, "masterUrl");
  out["master"] = master_url.is_string() ? master_url : Json("");
  const Json& entry_key = json_member(entry, "masterKey");
  out["server-master-key"] = entry_key.is_null() ? json_member(info, "masterKey") : entry_key;
  return out;
}

// Outside text may hold broken UTF-8; it is written with replacement characters, never thrown.
std::string json_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> write_whole(const fs::path& target, std::string_view bytes, FileAccess access) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_file_whole(target, bytes, access);
}

// The auth file, with the caller holding the writers' lock; `settings` is the snapshot the whole
// write works from, so both files name the same account. False when there is no account to write
// it for (nothing is written then).
std::expected<bool, std::string> write_auth_locked(const Json& settings, const fs::path& settings_file,
                                                   std::string_view session) {
  const Json& user = json_member(settings, settings_keys::kDiscordUser);
  const Json& profile_id = json_member(settings, settings_keys::kGameProfileId);
  if (!user.is_object() || profile_id.is_null()) return false;
  const Json& username = json_member(user, "username");
  const Json& tag = json_member(user, "tag");
  const Json auth{{"discordAvatar", json_member(user, "avatar")},
                  {"discordDiscriminator", nullptr},
                  {"discordUsername", username.is_string() ? username : tag.is_string() ? tag : Json()},
                  {"masterApiId", profile_id},
                  {"session", session}};
  const fs::path platform = settings_file.parent_path().parent_path();
  const auto target = resolve_for_write(platform, "PluginsNoLoad/auth-data-no-load.js");
  // The file holds the session or the play token: the owner alone may read it.
  if (!target) return std::unexpected("no place for the file");
  if (auto written = write_whole(*target, "//" + json_text(auth, -1), FileAccess::owner_only); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace

std::optional<fs::path> client_settings_file(const fs::path& game) {
  return resolve_for_write(game, "Data/Platform/Plugins/skymp5-client-settings.txt");
}

std::optional<fs::path> client_auth_file(const fs::path& game) {
  return resolve_for_write(game, "Data/Platform/PluginsNoLoad/auth-data-no-load.js");
}

Json client_server_port(const Json& port) {
  std::uint64_t value = kLargestPort + 1;
  if (port.is_number_unsigned()) {
    value = port.get<std::uint64_t>();
  } else if (port.is_number_integer()) {
    if (port.get<std::int64_t>() >= 0) value = static_cast<std::uint64_t>(port.get<std::int64_t>());
  } else if (port.is_string()) {
    const auto& text = port.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    // Digits only: from_chars alone would take a sign-less prefix of "77a" or stop at a space.
    const auto [last, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || last != end) value = kLargestPort + 1;
  }
  return value <= kLargestPort ? Json(value) : Json();
}

std::expected<void, std::string> write_client_settings(App& app, const fs::path& game, const Json& server_entry,
                                                       const Json& server_info) {
  const auto file = client_settings_file(game);
  if (!file) return std::unexpected("the game folder's path is not usable");
  const std::scoped_lock lock(app.service<ClientSettingsWrites>().mutex);
  const Json settings = app.settings().snapshot();
  Json out = build_settings(app, previous_settings(*file), settings, server_entry, server_info);
  if (json_member(server_info, "offlineMode") == true) {
    const Json& profile_id = json_member(settings, settings_keys::kGameProfileId);
    if (profile_id.is_null()) return std::unexpected(std::string(kNoProfileId));
    out["gameData"] = Json{{"profileId", profile_id}};
  }
  // Offline servers too get the empty session, so an earlier account's token never stays behind.
  // An auth file that cannot be written is logged; the settings file is written all the same.
  if (auto auth = write_auth_locked(settings, *file, ""); !auth) {
    app.log().write("[writeClientSettings] Failed to write auth-data-no-load.js: " + auth.error());
  }
  if (auto written = write_whole(*file, json_text(out, 2) + "\n", FileAccess::keep_existing); !written) {
    return std::unexpected(written.error());
  }
  app.settings().remove(settings_keys::kPendingClientHotkeys);
  return {};
}

std::expected<void, std::string> write_client_auth(App& app, const fs::path& settings_file, std::string_view session) {
  const std::scoped_lock lock(app.service<ClientSettingsWrites>().mutex);
  const auto written = write_auth_locked(app.settings().snapshot(), settings_file, session);
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::unexpected(std::string("no Discord account and game profile to write it for"));
  return {};
}

void clear_client_auth(App& app, const fs::path& game) {
  const std::scoped_lock lock(app.service<ClientSettingsWrites>().mutex);
  const auto target = client_auth_file(game);
  if (!target) return;
  // Best effort: a game folder without the client's folders has no session to forget, and the
  // running game may hold the file.
  (void)write_file_whole(*target, "//null", FileAccess::owner_only);
}

}  // namespace morvik
