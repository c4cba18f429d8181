#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

class Log;

using Json = nlohmann::json;
using SettingsEntries = std::vector<std::pair<std::string, Json>>;

// The settings document (config.json): loaded lazily on first use, kept in memory behind one
// mutex, and written back whole after every change. Keys are kept in ascending byte order.
//
// Saves are serialised within the process and, through an advisory lock file, across launcher
// processes. Each save writes the keys this process changed over the file as it is on disk, so
// two launchers running at once lose none of each other's changes; a file that cannot be read
// as settings is kept aside once, never silently replaced. The file holds session tokens, so it
// is readable by its owner only, and its values never reach the log.
class SettingsStore {
 public:
  SettingsStore(std::filesystem::path file, Log& log);

  [[nodiscard]] Json get(std::string_view key);
  // The value when it is a string, else "".
  [[nodiscard]] std::string get_string(std::string_view key);
  void set(std::string key, Json value);
  void set_many(SettingsEntries entries);
  void remove(std::string_view key);
  // Read-modify-write: `change` edits the document under the store's lock, so no other change
  // can land between its read and its write; then the whole document is saved. A change that
  // throws changes nothing.
  void update(const std::function<void(Json& document)>& change);
  void save();

  // A copy of the whole document.
  [[nodiscard]] Json snapshot();
  // The active server entry: the first object of `cachedServers` whose string `id` equals
  // `activeServerId`, else the first entry; nothing when the list is not a non-empty array.
  [[nodiscard]] std::optional<Json> active_server();
  // The first entry of `cachedServers`, the backend's default server.
  [[nodiscard]] std::optional<Json> first_server();

  [[nodiscard]] const std::filesystem::path& file() const { return m_file; }
  // Saves write "{temp_file}-{pid}-{n}" and rename it over the file.
  [[nodiscard]] std::filesystem::path temp_file() const;
  // The advisory lock that orders the saves of every launcher process.
  [[nodiscard]] std::filesystem::path lock_file() const;

  [[nodiscard]] static Json defaults();
  // The active server rule applied to a settings document (a snapshot, say).
  [[nodiscard]] static std::optional<Json> active_server_of(const Json& document);

 private:
  void ensure_loaded();
  [[nodiscard]] std::expected<void, std::string> write_merged(const Json& snapshot, const std::set<std::string>& changed);
  void remove_stale_temp_files();
  template <typename F>
  auto with_document(F&& f) {
    ensure_loaded();
    const std::scoped_lock lock(m_mutex);
    return std::forward<F>(f)(m_document);
  }

  std::filesystem::path m_file;
  Log& m_log;
  std::once_flag m_loaded;
  std::mutex m_mutex;        // guards m_document
  std::mutex m_write_mutex;  // one save at a time, snapshot taken inside
  Json m_document;
  std::set<std::string> m_changed;  // keys changed in memory since the last save took them
  std::uint64_t m_saves = 0;        // under m_write_mutex
};

}  // namespace morvik
