#include <stdio.h>  // renameat2
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>  // FICLONE
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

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
  // A leftover of an interrupted write goes first; what is at the temporary name is never written
  // through (a link there could reach a file that must not change).
  ::unlink(temp_path.c_str());
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(describe("cannot create", temp_path, errno));

  const auto fail = [&](const char* what, int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp_path.c_str());  // best effort: a leftover temporary file is harmless
    return std::unexpected(describe(what, temp_path, error));
  };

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
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));  // closing the descriptor drops the lock
  m_handle = kNone;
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

std::expected<std::optional<FileLock>, std::string> try_lock_file_exclusive(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(describe("cannot open", lock_path, errno));
  FileLock lock(fd);
  // flock locks belong to the open file, so a second taker in this same process is refused too.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return std::unexpected(describe("cannot lock", lock_path, errno));
  }
  return std::optional<FileLock>(std::move(lock));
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

std::optional<std::string> stored_entry_name(const std::filesystem::path& folder, std::string_view name) {
  struct stat info {};
  if (::fstatat(AT_FDCWD, (folder / std::string(name)).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::string(name);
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

namespace {

std::string system_text(int error) { return std::strerror(error); }

// Closes a descriptor when it goes.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int value) : fd(value) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// The bytes of `in` into `out` from their current offsets: in the kernel where it can, through a
// buffer where it cannot (across some file systems, or on old kernels).
std::expected<void, std::string> copy_bytes(int in, int out, std::uint64_t size,
                                            const std::function<bool(std::uint64_t)>& on_bytes,
                                            const std::function<void(std::string_view)>& on_data) {
  constexpr std::size_t kPiece = 16 * 1024 * 1024;
  std::uint64_t done = 0;
  bool in_kernel = !on_data;  // whoever reads the bytes gets them through the buffer
  std::vector<char> buffer;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (got < 0 && done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      got = ::read(in, buffer.data(), std::min(want, buffer.size()));
      if (got > 0 && on_data) on_data(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      for (ssize_t written = 0; got > 0 && written < got;) {
        const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(system_text(errno));
        written += put;
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_text(errno));
    if (got == 0) return std::unexpected("the file ended early");  // it shrank while being copied
    done += static_cast<std::uint64_t>(got);
    if (on_bytes && !on_bytes(static_cast<std::uint64_t>(got))) return std::unexpected("cancelled");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 const std::function<bool(std::uint64_t)>& on_bytes,
                                                 const std::function<void(std::string_view)>& on_data) {
  const OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return std::unexpected(system_text(errno));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::filesystem::path temp = to.string() + ".morvik-kveld-tmp";
  // Bytes already told to on_bytes by a first try that could not be given its name: a second try
  // tells only what goes beyond them.
  std::uint64_t told = 0;
  std::uint64_t skip = 0;
  const auto fill = [&](int out) -> std::expected<void, std::string> {
    std::expected<void, std::string> copied;
    const std::function<bool(std::uint64_t)> counting = [&](std::uint64_t piece) {
      const std::uint64_t seen = std::min(skip, piece);
      skip -= seen;
      told += piece - seen;
      return !on_bytes || piece == seen || on_bytes(piece - seen);
    };
    if (!on_data && ::ioctl(out, FICLONE, in.fd) == 0) {
      // Shared blocks: the copy is there at once.
      if (size > 0 && !counting(size)) copied = std::unexpected(std::string("cancelled"));
    } else {
      copied = copy_bytes(in.fd, out, size, counting, on_data);
    }
    if (copied) {
      const struct timespec times[2] = {info.st_atim, info.st_mtim};
      ::futimens(out, times);  // best effort: a copy with a new time is still the same bytes
    }
    return copied;
  };

  // An unnamed file in the target's folder that takes its name once complete: an interruption, even
  // a crash, leaves nothing behind, and no temporary name has to be made and removed.
  const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  if (const OwnedFd out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, info.st_mode & 0777)); out.fd >= 0) {
    if (auto copied = fill(out.fd); !copied) return copied;
    const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno == EEXIST) {
      // Replacing a file: the complete copy gets the temporary name first, then takes the place of
      // the old one in one rename.
      ::unlink(temp.c_str());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected(system_text(errno));
      }
      if (::rename(temp.c_str(), to.c_str()) == 0) return {};
      const int error = errno;
      ::unlink(temp.c_str());
      return std::unexpected(system_text(error));
    }
    // Without /proc the unnamed file cannot be given a name: copy again the named way below (the
    // bytes already told are not told twice).
    // A reader along must never hear the bytes twice: there the copy fails instead.
    if (errno != ENOENT || on_data || ::lseek(in.fd, 0, SEEK_SET) != 0) return std::unexpected(system_text(errno));
    skip = told;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(system_text(errno));
  }

  // A file system without unnamed files: a named temporary file, renamed when complete. A leftover
  // of an earlier crash (perhaps read-only) goes first, and a link in its place is never written
  // through.
  ::unlink(temp.c_str());
  std::expected<void, std::string> copied;
  {
    const OwnedFd out(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777));
    if (out.fd < 0) return std::unexpected(system_text(errno));
    copied = fill(out.fd);
  }
  std::error_code ec;
  if (copied) {
    std::filesystem::rename(temp, to, ec);
    if (!ec) return {};
    copied = std::unexpected(ec.message());
  }
  std::filesystem::remove(temp, ec);  // best effort: the next copy removes it first
  return copied;
}

bool copies_share_blocks(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const OwnedFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return false;
  const OwnedFd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  return probe.fd >= 0 && ::ioctl(probe.fd, FICLONE, in.fd) == 0;
}

namespace {

// Adds the regular files below the open folder `at` (named `prefix` so far); false when a folder
// cannot be read. Takes `at` over.
bool list_below(int at, const std::string& prefix, std::vector<ListedFile>& out, int depth) {
  DIR* dir = ::fdopendir(at);
  if (dir == nullptr) {
    ::close(at);
    return false;
  }
  bool ok = depth < 256;  // deeper than any mod goes: a loop of bind mounts, say
  errno = 0;
  while (ok) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat info {};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      out.push_back({prefix + std::string(name), static_cast<std::uint64_t>(info.st_size)});
    } else if (type == DT_DIR) {
      const int inner = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = inner >= 0 && list_below(inner, prefix + std::string(name) + "/", out, depth + 1);
    }
    errno = 0;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

std::optional<std::vector<ListedFile>> list_regular_files(const std::filesystem::path& folder) {
  const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return std::nullopt;
  std::vector<ListedFile> files;
  if (!list_below(at, "", files, 0)) return std::nullopt;
  return files;
}

}  // namespace morvik
