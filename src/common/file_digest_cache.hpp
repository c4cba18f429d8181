#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

namespace morvik {

// SHA-256 digests of files keyed on "{path}|{modification time}|{size}", kept for the process. Callers
// asking for the same key while it is being hashed wait for that one run; other files hash in
// parallel. A file that cannot be read keeps the empty digest until it changes.
class FileDigestCache {
 public:
  using Hasher = std::function<std::string(const std::filesystem::path&)>;

  FileDigestCache();
  explicit FileDigestCache(Hasher hasher);

  [[nodiscard]] std::string digest(const std::filesystem::path& file);
  // How many times a file was actually hashed (not answered from the cache).
  [[nodiscard]] std::size_t hash_runs() const;

 private:
  Hasher m_hasher;
  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_future<std::string>> m_entries;
  std::size_t m_runs = 0;
};

[[nodiscard]] std::string digest_cache_key(const std::filesystem::path& file);

}  // namespace morvik
