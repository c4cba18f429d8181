#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <ostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace morvik::test {

// Which file a path names right now: a hard link to the file, or the file moved elsewhere, keeps
// its identity; a new file put in its place has another. Linux: the inode (the tests compare files
// within one temporary folder). Windows: the volume serial number and the file index, which is
// what the system itself compares. Zero when there is no such file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
  friend std::ostream& operator<<(std::ostream& out, const FileIdentity& id) {
    return out << "file " << id.volume << ":" << id.index;
  }
};

inline FileIdentity file_identity(const std::filesystem::path& file) {
#ifdef _WIN32
  // No access asked for, and everyone else's kept: only the handle's information is wanted.
  // Backup semantics open folders too.
  const HANDLE handle = ::CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return {};
  return {.volume = info.dwVolumeSerialNumber,
          .index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat info {};
  return {.index = ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0};
#endif
}

}  // namespace morvik::test
