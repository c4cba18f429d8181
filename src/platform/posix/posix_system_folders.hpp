#pragma once

#include <mutex>

#include "platform/environment.hpp"
#include "platform/system_folders.hpp"

namespace morvik {

class PosixSystemFolders final : public SystemFolders {
 public:
  explicit PosixSystemFolders(const Environment& env) : m_env(env) {}
  // Linux has no Documents known folder the game would use: the USERPROFILE fallback decides.
  [[nodiscard]] std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
  // ~/MorvikRP, the Linux counterpart of C:\MorvikRP.
  [[nodiscard]] std::filesystem::path default_base_dir() const override;
  // Steam's two usual homes on Linux.
  [[nodiscard]] std::vector<std::filesystem::path> steam_library_guesses() const override;
  // {prefix}/share/morvik-launcher beside an installed {prefix}/bin/morvik-launcher.
  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const override;
  // What `xdg-user-dir DOWNLOAD` answers, unless that is just the home folder (no Downloads folder
  // is configured) or the program is missing. Asked once per process.
  [[nodiscard]] std::optional<std::filesystem::path> downloads_dir() const override;

 private:
  [[nodiscard]] std::optional<std::filesystem::path> ask_downloads_dir() const;

  const Environment& m_env;
  mutable std::mutex m_downloads_mutex;
  mutable std::optional<std::optional<std::filesystem::path>> m_downloads;
};

}  // namespace morvik
