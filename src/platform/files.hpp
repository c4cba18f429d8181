#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

enum class FileAccess {
  standard,    // the user's usual permissions
  owner_only,  // readable and writable by the owner alone (files holding session tokens)
  keep_existing,  // the permissions the target has now (standard for a new file)
};

// Writes `bytes` to `temp_path`, flushes it to disk and renames it over `target`. Either the old
// content or the new content is in place afterwards, never a mix; on failure the temporary file
// is removed. The error is a short English description for the log.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temp_path,
                                                                 std::string_view bytes,
                                                                 FileAccess access);

// The name beside `target` that write_file_whole writes through: "{target}.morvik-kveld-tmp". One
// fixed name per target, so that a write cut short (a crash, a kill) leaves at most one leftover,
// and the next write of the same file removes it; a name of the launcher's own, so that removing
// that leftover never takes another program's file.
inline constexpr std::string_view kWholeWriteSuffix = ".morvik-kveld-tmp";
[[nodiscard]] std::filesystem::path whole_write_temp_path(const std::filesystem::path& target);

// write_file_atomic through the temporary name above. Two writers of one target at once must be
// kept apart by their caller (a lock, a busy flag): they would share the temporary name.
[[nodiscard]] std::expected<void, std::string> write_file_whole(const std::filesystem::path& target,
                                                                std::string_view bytes, FileAccess access);

// Quiet file queries: a name that cannot be looked at (no permission, a file where a folder
// should be) reads as absent, never as an error.
// Whether anything is at `path`, a link that leads nowhere included (the link is not followed).
[[nodiscard]] bool path_exists_no_follow(const std::filesystem::path& path);
// Whether `path` names something once links are followed: a link that leads nowhere does not count.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);
// Whether `path` is a folder itself, not a link to one.
[[nodiscard]] bool is_directory_no_follow(const std::filesystem::path& path);
// The size of the regular file at `path` (links followed); nothing for a folder, anything else or
// nothing at all.
[[nodiscard]] std::optional<std::uint64_t> file_size_or_none(const std::filesystem::path& path);

// The whole content of a regular file; nothing when it is missing, not a regular file or cannot be
// read.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& file);

// Copies the regular file `from` to `to` as the game copy needs it: a reflink where the file system
// shares blocks (btrfs, XFS), else copy_file_range (no user-space buffer), else plain reads and
// writes. The bytes go to an unnamed file in the target's folder (or, where the file system has
// none, to "{to}.morvik-kveld-tmp") that takes the name `to` only once complete; the permissions
// (less the umask, as for any new file) and the modification time are kept. A link as `from` is
// refused (never followed).
// `on_bytes` hears each piece copied and may return false to stop; then nothing is left behind and
// `to` is as it was. `on_data`, when given, reads along: each piece passes through a buffer on its
// way (no reflink or in-kernel copy then), so a digest of exactly the bytes written costs no
// second read. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> copy_file_whole(const std::filesystem::path& from,
                                                               const std::filesystem::path& to,
                                                               const std::function<bool(std::uint64_t)>& on_bytes = {},
                                                               const std::function<void(std::string_view)>& on_data = {});

// One regular file found by list_regular_files.
struct ListedFile {
  std::string relative;  // "/"-joined below the folder, as on disk
  std::uint64_t size = 0;
};

// The regular files below `folder` with their sizes, in no particular order; links are neither
// followed nor listed. Each folder is opened once and its entries looked at relative to it (one
// name to resolve per file, not the whole path). Nothing when a folder cannot be read.
[[nodiscard]] std::optional<std::vector<ListedFile>> list_regular_files(const std::filesystem::path& folder);

// Whether a copy of `file` made in `folder` would share its blocks (a reflink on btrfs or XFS, on
// the same file system) and so take next to no space. Tried on an unnamed file that vanishes again.
[[nodiscard]] bool copies_share_blocks(const std::filesystem::path& file, const std::filesystem::path& folder);

// The name of the entry `name` of `folder` as the folder stores it, links not followed: `name`
// itself where names tell letter case apart (Linux), the stored spelling where they do not
// (Windows: "data" finds "Data"). Nothing when there is no such entry.
[[nodiscard]] std::optional<std::string> stored_entry_name(const std::filesystem::path& folder, std::string_view name);

// Moves `from` to `to` unless something is already at `to` (never replaces it). The error is the
// system's text.
[[nodiscard]] std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);

// An exclusive advisory lock on a file, shared by every process of the user that takes it the same
// way; released when the object goes.
class FileLock {
 public:
  // A descriptor on Linux, a HANDLE's value on Windows; -1 (INVALID_HANDLE_VALUE there) holds nothing.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  FileLock() = default;
  explicit FileLock(Handle handle) : m_handle(handle) {}
  FileLock(FileLock&& other) noexcept : m_handle(other.m_handle) { other.m_handle = kNone; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      m_handle = other.m_handle;
      other.m_handle = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

 private:
  void release();
  Handle m_handle = kNone;
};

// Creates `lock_path` when needed (owner only) and waits until this process holds it alone. The
// error is a short English description for the log.
[[nodiscard]] std::expected<FileLock, std::string> lock_file_exclusive(const std::filesystem::path& lock_path);

// Like lock_file_exclusive, but never waits: nothing when another holder (this process's or
// another's) has the lock now. The lock dies with the process that holds it, so one left by a
// killed launcher never blocks.
[[nodiscard]] std::expected<std::optional<FileLock>, std::string> try_lock_file_exclusive(
    const std::filesystem::path& lock_path);

}  // namespace morvik
