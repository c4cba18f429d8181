#pragma once

#include <filesystem>
#include <optional>

namespace morvik {

// Folders whose place the operating system decides.
class SystemFolders {
 public:
  virtual ~SystemFolders() = default;
  // The Documents known folder, or nothing when the system cannot tell (callers then fall back
  // to USERPROFILE\Documents).
  [[nodiscard]] virtual std::optional<std::filesystem::path> documents_dir() const = 0;
  // The installation base folder used while the player has chosen none ("C:\MorvikRP" on Windows).
  [[nodiscard]] virtual std::filesystem::path default_base_dir() const = 0;
};

}  // namespace morvik
