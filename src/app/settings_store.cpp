#include "app/settings_store.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

std::optional<Json> read_object(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;  // also catches the parser's "discarded" value
  return parsed;
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, Log& log) : m_file(std::move(file)), m_log(log) {}

Json SettingsStore::defaults() {
  return Json{
      {"skyrimPath", ""},       {"activeServerId", "morvik-kveld"}, {"cachedServers", Json::array()},
      {"filesVersion", ""},     {"discordUser", nullptr},           {"mo2Enabled", true},
      {"discordPresence", true}, {"nexusOauth", nullptr},           {"nexusUser", nullptr},
      {"isolatedGame", true},   {"gameStore", ""},                  {"baseDirPath", ""},
      {"forcedDefaultsApplied", false},
  };
}

std::filesystem::path SettingsStore::temp_file() const {
  auto temp = m_file;
  temp.replace_extension("json.tmp");
  return temp;
}

void SettingsStore::ensure_loaded() {
  std::call_once(m_loaded, [this] {
    Json document = defaults();
    // A missing, unreadable or damaged file leaves the defaults; the file is not touched here.
    if (auto stored = read_object(m_file)) {
      for (auto& [key, value] : stored->items()) document[key] = std::move(value);
    }
    const std::scoped_lock lock(m_mutex);
    m_document = std::move(document);
  });
}

Json SettingsStore::get(std::string_view key) {
  return with_document([&](const Json& doc) -> Json {
    const auto it = doc.find(key);
    return it == doc.end() ? Json() : *it;
  });
}

std::string SettingsStore::get_string(std::string_view key) {
  return with_document([&](const Json& doc) -> std::string {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  });
}

void SettingsStore::set(std::string key, Json value) {
  SettingsEntries entries;
  entries.emplace_back(std::move(key), std::move(value));
  set_many(std::move(entries));
}

void SettingsStore::set_many(SettingsEntries entries) {
  with_document([&](Json& doc) {
    for (auto& [key, value] : entries) doc[key] = std::move(value);
  });
  save();
}

void SettingsStore::remove(std::string_view key) {
  with_document([&](Json& doc) {
    if (const auto it = doc.find(key); it != doc.end()) doc.erase(it);
  });
  save();
}

void SettingsStore::update(const std::function<void(Json& document)>& change) {
  with_document([&](Json& doc) {
    Json next = doc;  // a change that throws halfway leaves the document as it was
    change(next);
    doc = std::move(next);
  });
  save();
}

Json SettingsStore::snapshot() {
  return with_document([](const Json& doc) { return doc; });
}

std::optional<Json> SettingsStore::active_server_of(const Json& doc) {
  const auto servers = doc.find(settings_keys::kCachedServers);
  if (servers == doc.end() || !servers->is_array() || servers->empty()) return std::nullopt;
  const auto active = doc.find(settings_keys::kActiveServerId);
  if (active != doc.end() && active->is_string() && !active->get_ref<const std::string&>().empty()) {
    for (const auto& entry : *servers) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id != entry.end() && id->is_string() && *id == *active) return entry;
    }
  }
  return servers->front();
}

std::optional<Json> SettingsStore::active_server() {
  return with_document([](const Json& doc) { return active_server_of(doc); });
}

std::optional<Json> SettingsStore::first_server() {
  return with_document([](const Json& doc) -> std::optional<Json> {
    const auto servers = doc.find(settings_keys::kCachedServers);
    if (servers == doc.end() || !servers->is_array() || servers->empty()) return std::nullopt;
    return servers->front();
  });
}

void SettingsStore::save() {
  const std::scoped_lock write_lock(m_write_mutex);
  const Json document = snapshot();
  const std::string bytes = document.dump(2, ' ', false, Json::error_handler_t::replace);
  std::error_code ignored;  // a folder that cannot be created shows up as the write error below
  std::filesystem::create_directories(m_file.parent_path(), ignored);
  // Failure keeps the previous file and the in-memory change; the next save writes everything.
  if (auto written = write_file_atomic(m_file, temp_file(), bytes, FileAccess::owner_only); !written) {
    m_log.write("[settings] could not save the settings file: " + written.error());
  }
}

}  // namespace morvik
