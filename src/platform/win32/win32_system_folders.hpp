#pragma once

#include "platform/environment.hpp"
#include "platform/system_folders.hpp"

namespace morvik {

class Win32SystemFolders final : public SystemFolders {
 public:
  // The known folders as the shell names them (a Documents folder moved to OneDrive or another
  // drive included).
  [[nodiscard]] std::optional<std::filesystem::path> documents_dir() const override;
  // C:\MorvikRP.
  [[nodiscard]] std::filesystem::path default_base_dir() const override;
  [[nodiscard]] std::vector<std::filesystem::path> steam_library_guesses() const override;
  // The launcher's own folder: the installer puts its files beside the executable.
  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const override;
  [[nodiscard]] std::optional<std::filesystem::path> downloads_dir() const override;
};

}  // namespace morvik
