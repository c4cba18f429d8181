#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace morvik {

struct RenameFailure {
  // The name is held by another program for a moment (an antivirus scan, Explorer, the game):
  // worth trying again shortly.
  bool busy = false;
  std::string text;  // the system's text
};

// Moves the file or folder `from` to `to` within one file system; an existing file at `to` is
// replaced, as rename(2) does.
[[nodiscard]] std::expected<void, RenameFailure> rename_path(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

}  // namespace morvik
