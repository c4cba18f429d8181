#pragma once

#include <expected>
#include <optional>
#include <string>

namespace morvik {

// The desktop's default handler for web addresses and folders.
class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `target` (a URL or a folder path) to the system; the error is the opener's own text.
  [[nodiscard]] virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

// The native folder picker. Headless runs have none and always answer "cancelled".
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // The chosen folder's full path, or nothing when the user cancelled or no picker can be shown.
  [[nodiscard]] virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
};

class NoFolderPicker final : public FolderPicker {
 public:
  std::optional<std::string> pick_folder(const std::string& /*title*/) override { return std::nullopt; }
};

}  // namespace morvik
