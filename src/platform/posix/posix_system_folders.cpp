#include "platform/posix/posix_system_folders.hpp"

#include <system_error>

namespace morvik {

std::filesystem::path PosixSystemFolders::default_base_dir() const {
  auto home = m_env.get("HOME");
  if (!home || home->empty()) home = m_env.get("USERPROFILE");
  return std::filesystem::path(home.value_or(".")) / "MorvikRP";
}

std::vector<std::filesystem::path> PosixSystemFolders::steam_library_guesses() const {
  const auto home = m_env.get("HOME");
  if (!home || home->empty()) return {};
  const std::filesystem::path base(*home);
  return {base / ".steam/steam/steamapps/common/Skyrim Special Edition",
          base / ".local/share/Steam/steamapps/common/Skyrim Special Edition"};
}

std::optional<std::filesystem::path> PosixSystemFolders::resource_dir() const {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "morvik-launcher";
}

}  // namespace morvik
