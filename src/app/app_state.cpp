#include "app/app_state.hpp"

#include "common/known_game_files.hpp"
#include "common/text.hpp"

namespace morvik {

GameExeDigests::GameExeDigests() : m_steam_1_7_104(kSteam17104ExeDigest) {
  for (const auto digest : kBuiltinAcceptedExeDigests) m_builtin_accepted.emplace_back(digest);
}

std::vector<std::string> GameExeDigests::accepted() {
  const std::scoped_lock lock(m_mutex);
  return m_accepted.value_or(m_builtin_accepted);
}

void GameExeDigests::set_accepted(const std::vector<std::string>& digests) {
  std::vector<std::string> lowered;
  lowered.reserve(digests.size());
  for (const auto& digest : digests) lowered.push_back(ascii_lower(digest));
  const std::scoped_lock lock(m_mutex);
  m_accepted = std::move(lowered);
}

bool GameExeDigests::published() {
  const std::scoped_lock lock(m_mutex);
  return m_accepted.has_value();
}

std::string GameExeDigests::steam_1_7_104() {
  const std::scoped_lock lock(m_mutex);
  return m_steam_1_7_104;
}

void GameExeDigests::set_steam_1_7_104(std::string digest) {
  const std::scoped_lock lock(m_mutex);
  m_steam_1_7_104 = std::move(digest);
}

}  // namespace morvik
