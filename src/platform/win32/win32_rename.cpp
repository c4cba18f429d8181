#include <windows.h>

#include "platform/path_rename.hpp"
#include "platform/win32/win32_path.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {

std::expected<void, RenameFailure> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(win32::win32_path(from).c_str(), win32::win32_path(to).c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE) {
    return {};
  }
  const DWORD error = ::GetLastError();
  const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
  return std::unexpected(RenameFailure{.busy = busy, .text = win32::system_error_text(error)});
}

}  // namespace morvik
