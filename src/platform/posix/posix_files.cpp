#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

#include <fstream>

namespace morvik {
namespace {

std::string describe(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp_path, std::string_view bytes,
                                                   FileAccess access) {
  mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  bool keep = false;
  if (struct stat existing{}; access == FileAccess::keep_existing && ::stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
    keep = true;
  }
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(describe("cannot create", temp_path, errno));

  const auto fail = [&](const char* what, int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp_path.c_str());  // best effort: a leftover temporary file is harmless
    return std::unexpected(describe(what, temp_path, error));
  };

  // A temporary file left by an older run keeps its old mode through O_TRUNC: tighten it.
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) return fail("cannot restrict", errno);
  // The umask trims the mode given to open(); the file's own permissions are what it had.
  if (keep && ::fchmod(fd, mode) != 0) return fail("cannot set the permissions of", errno);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    return std::unexpected(describe("cannot close", temp_path, error));
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    return std::unexpected(describe("cannot replace", target, error));
  }
  return {};
}

void FileLock::release() {
  if (m_fd >= 0) ::close(m_fd);  // closing the descriptor drops the lock
  m_fd = -1;
}

std::expected<FileLock, std::string> lock_file_exclusive(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(describe("cannot open", lock_path, errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(describe("cannot lock", lock_path, errno));
  }
  return lock;
}

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(std::string(std::strerror(errno)));
  // File systems without the flag (FUSE mounts such as ntfs-3g, where Steam libraries of dual-boot
  // machines live): a hard link fails on an existing target just the same, then the old name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  // No hard links either: look, then move (a name appearing in between is the one race left).
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return std::unexpected(std::string(std::strerror(EEXIST)));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  std::error_code ec;
  // Regular files only: a folder would read as empty text, and opening a FIFO or a device could
  // wait for ever.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace morvik
