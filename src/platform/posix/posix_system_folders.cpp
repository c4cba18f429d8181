#include "platform/posix/posix_system_folders.hpp"

namespace morvik {

std::filesystem::path PosixSystemFolders::default_base_dir() const {
  auto home = m_env.get("HOME");
  if (!home || home->empty()) home = m_env.get("USERPROFILE");
  return std::filesystem::path(home.value_or(".")) / "MorvikRP";
}

}  // namespace morvik
