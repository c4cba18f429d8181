#include "app/settings_store.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace morvik {
namespace {

enum class FileState { missing, unreadable, damaged, object };

struct ReadResult {
  FileState state = FileState::missing;
  Json document;       // the object, for FileState::object
  std::string reason;  // what went wrong, for the log
};

ReadResult read_settings_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {FileState::missing, {}, {}};
  if (ec) return {FileState::unreadable, {}, ec.message()};
  if (status.type() != std::filesystem::file_type::regular) return {FileState::unreadable, {}, "not a regular file"};
  std::string text;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {FileState::unreadable, {}, "cannot open it"};
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return {FileState::unreadable, {}, "cannot read it"};
  } catch (const std::exception& e) {  // libstdc++ throws from a read that fails half-way
    return {FileState::unreadable, {}, e.what()};
  }
  auto parsed = parse_json_bounded(text);
  if (!parsed) return {FileState::damaged, {}, parsed.error()};
  if (!parsed->is_object()) return {FileState::damaged, {}, "not a JSON object"};
  return {FileState::object, std::move(*parsed), {}};
}

// "20261214-093015": when a damaged file was put aside.
std::string file_time_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
#ifdef _WIN32
  ::gmtime_s(&parts, &now);
#else
  ::gmtime_r(&now, &parts);
#endif
  std::array<char, 32> text{};
  const auto length = std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &parts);
  return std::string(text.data(), length);
}

std::set<std::string> changed_keys(const Json& before, const Json& after) {
  std::set<std::string> keys;
  for (const auto& [key, value] : after.items()) {
    if (const auto it = before.find(key); it == before.end() || *it != value) keys.insert(key);
  }
  for (const auto& [key, value] : before.items()) {
    if (!after.contains(key)) keys.insert(key);
  }
  return keys;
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

std::filesystem::path SettingsStore::lock_file() const {
  auto lock = m_file;
  lock.replace_extension("json.lock");
  return lock;
}

void SettingsStore::ensure_loaded() {
  std::call_once(m_loaded, [this] {
    Json document = defaults();
    ReadResult read = read_settings_file(m_file);
    switch (read.state) {
      case FileState::missing: break;
      case FileState::object:
        for (auto& [key, value] : read.document.items()) document[key] = std::move(value);
        break;
      case FileState::unreadable:
        m_log.write("[settings] cannot read the settings file (" + read.reason + "); using the defaults");
        break;
      case FileState::damaged: {
        // Kept aside before any save can replace it: it may still hold the session or the game
        // folder that someone wants back.
        auto aside = m_file;
        aside += path_from_utf8(".broken-" + file_time_stamp());
        std::error_code ec;
        std::filesystem::rename(m_file, aside, ec);
        m_log.write("[settings] the settings file is damaged (" + read.reason + "); " +
                    (ec ? "it could not be kept aside (" + ec.message() + ")" : "kept it as " + path_to_utf8(aside.filename())) +
                    " and started from the defaults");
        break;
      }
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
    for (auto& [key, value] : entries) {
      m_changed.insert(key);
      doc[key] = std::move(value);
    }
  });
  save();
}

void SettingsStore::remove(std::string_view key) {
  with_document([&](Json& doc) {
    m_changed.insert(std::string(key));
    if (const auto it = doc.find(key); it != doc.end()) doc.erase(it);
  });
  save();
}

void SettingsStore::update(const std::function<void(Json& document)>& change) {
  with_document([&](Json& doc) {
    Json next = doc;  // a change that throws halfway leaves the document as it was
    change(next);
    m_changed.merge(changed_keys(doc, next));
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
  ensure_loaded();
  Json snapshot;
  std::set<std::string> changed;
  {
    const std::scoped_lock lock(m_mutex);
    snapshot = m_document;
    changed.swap(m_changed);
  }
  if (auto written = write_merged(snapshot, changed); !written) {
    // The old file stays and the memory keeps the change; the next save writes these keys too.
    {
      const std::scoped_lock lock(m_mutex);
      m_changed.merge(changed);
    }
    m_log.write("[settings] could not save the settings file: " + written.error());
  }
}

std::expected<void, std::string> SettingsStore::write_merged(const Json& snapshot, const std::set<std::string>& changed) {
  std::error_code ignored;  // a folder that cannot be created shows up as the lock or write error below
  std::filesystem::create_directories(m_file.parent_path(), ignored);
  // Another launcher process may save at the same time: the lock orders the saves, and each one
  // writes its own changed keys over the file as it is now, so neither loses the other's keys.
  auto lock = lock_file_exclusive(lock_file());
  if (!lock) return std::unexpected(lock.error());
  remove_stale_temp_files();

  Json merged = snapshot;
  if (ReadResult on_disk = read_settings_file(m_file); on_disk.state == FileState::object) {
    merged = std::move(on_disk.document);
    for (const auto& key : changed) {
      if (const auto it = snapshot.find(key); it != snapshot.end()) {
        merged[key] = *it;
      } else {
        merged.erase(key);
      }
    }
  }
  const std::string bytes = merged.dump(2, ' ', false, Json::error_handler_t::replace);
  auto temp = temp_file();
  temp += "-" + std::to_string(current_process_id()) + "-" + std::to_string(++m_saves);
  return write_file_atomic(m_file, temp, bytes, FileAccess::owner_only);
}

void SettingsStore::remove_stale_temp_files() {
  // Under the lock no other process is writing one, so whatever is there was left by a crash.
  const std::string prefix = path_to_utf8(temp_file().filename());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(m_file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (path_to_utf8(it->path().filename()).starts_with(prefix)) {
      std::error_code remove_error;  // best effort: a leftover temporary file is harmless
      std::filesystem::remove(it->path(), remove_error);
    }
  }
}

}  // namespace morvik
