#include "common/file_digest_cache.hpp"

#include <system_error>

#include "common/file_time.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"

namespace morvik {

std::string digest_cache_key(const std::filesystem::path& file) {
  std::error_code ec;
  const auto modified = last_write_time_precise(file);
  const std::string stamp = modified ? std::to_string(modified->time_since_epoch().count()) : std::string();
  const auto size = std::filesystem::file_size(file, ec);
  return path_to_utf8(file) + "|" + stamp + "|" + (ec ? std::string() : std::to_string(size));
}

FileDigestCache::FileDigestCache()
    : m_hasher([](const std::filesystem::path& file) { return sha256_file(file).value_or(""); }) {}

FileDigestCache::FileDigestCache(Hasher hasher) : m_hasher(std::move(hasher)) {}

std::string FileDigestCache::digest(const std::filesystem::path& file) {
  const std::string key = digest_cache_key(file);
  std::shared_future<std::string> known;
  std::promise<std::string> run;
  {
    const std::scoped_lock lock(m_mutex);
    if (const auto it = m_entries.find(key); it != m_entries.end()) {
      known = it->second;
    } else {
      m_entries.emplace(key, run.get_future().share());
      ++m_runs;
    }
  }
  if (known.valid()) return known.get();  // cached, or being hashed by another caller
  std::string result;
  try {
    result = m_hasher(file);
  } catch (...) {  // an unreadable file is the empty digest
  }
  run.set_value(result);
  return result;
}

std::size_t FileDigestCache::hash_runs() const {
  const std::scoped_lock lock(m_mutex);
  return m_runs;
}

}  // namespace morvik
