#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
// Saves are serialised: each one snapshots the document while holding the write lock, so a
// slower writer can never put an older snapshot over a newer one. The file holds session
// tokens, so it is readable by its owner only, and its values never reach the log.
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
  [[nodiscard]] std::filesystem::path temp_file() const;

  [[nodiscard]] static Json defaults();
  // The active server rule applied to a settings document (a snapshot, say).
  [[nodiscard]] static std::optional<Json> active_server_of(const Json& document);

 private:
  void ensure_loaded();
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
};

}  // namespace morvik
