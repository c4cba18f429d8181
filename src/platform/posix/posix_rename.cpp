#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/path_rename.hpp"

namespace morvik {

std::expected<void, RenameFailure> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  const int error = errno;
  return std::unexpected(RenameFailure{.busy = error == EACCES || error == EBUSY || error == ETXTBSY,
                                       .text = std::generic_category().message(error)});
}

}  // namespace morvik
