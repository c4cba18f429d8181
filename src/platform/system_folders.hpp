#pragma once

#include <filesystem>
#include <optional>
#include <vector>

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
  // Where a Steam library usually holds the game, tried after the registry's answers.
  [[nodiscard]] virtual std::vector<std::filesystem::path> steam_library_guesses() const = 0;
  // The folder the installer puts the launcher's own files in (controlmap.txt, tools), if any.
  [[nodiscard]] virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The player's download folder as the desktop names it, or nothing when it names none (callers
  // then fall back to USERPROFILE\Downloads).
  [[nodiscard]] virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
};

// The Windows guesses: drives C to G, each with the usual Steam library roots, in that order.
[[nodiscard]] std::vector<std::filesystem::path> windows_steam_library_guesses();

}  // namespace morvik
