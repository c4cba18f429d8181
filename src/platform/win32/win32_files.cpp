#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/win32/win32_path.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace win32 {

// How long a rename waits out another program's handle on its files. Tests shorten it to see the
// give-up path without waiting the whole time.
namespace {
std::chrono::milliseconds g_sharing_retry_budget{2000};
}  // namespace

void set_sharing_retry_budget_for_tests(std::chrono::milliseconds budget) { g_sharing_retry_budget = budget; }

}  // namespace win32

namespace {

using win32::narrow;
using win32::system_error_text;

std::string describe(const char* what, const std::filesystem::path& path, DWORD error) {
  return std::string(what) + " " + narrow(path.native()) + ": " + system_error_text(error);
}

// Closes a handle when it goes.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  [[nodiscard]] HANDLE get() const { return m_handle; }
  [[nodiscard]] bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  HANDLE release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(m_handle);
    m_handle = handle;
  }
  // Closes now and says whether the last writes made it (a full disk can show only here).
  DWORD close() {
    if (!valid()) return ERROR_SUCCESS;
    const bool closed = ::CloseHandle(release()) != 0;
    return closed ? ERROR_SUCCESS : ::GetLastError();
  }

 private:
  HANDLE m_handle;
};

// A security descriptor that lets only this user and SYSTEM at a file (session tokens, the lock).
// SYSTEM stays in so backup and the antivirus keep working; protected, so nothing the folder grants
// (Users, Administrators) is inherited.
class OwnerOnlySecurity {
 public:
  // ERROR_SUCCESS or why the user could not be found.
  DWORD build() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
    const OwnedHandle owned(token);
    DWORD need = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    m_user.resize(need);
    if (need == 0 || !::GetTokenInformation(token, TokenUser, m_user.data(), need, &need)) return ::GetLastError();
    const PSID user = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;

    DWORD system_size = SECURITY_MAX_SID_SIZE;
    m_system.resize(system_size);
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, m_system.data(), &system_size)) return ::GetLastError();
    const PSID system = m_system.data();

    constexpr auto kAceHead = static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD));  // less SidStart
    const DWORD acl_size =
        static_cast<DWORD>(sizeof(ACL)) + 2 * kAceHead + ::GetLengthSid(user) + ::GetLengthSid(system);
    m_acl.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(m_acl.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system) ||
        !::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return ::GetLastError();
    }
    m_attributes = {sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
    return ERROR_SUCCESS;
  }

  SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }

 private:
  std::vector<unsigned char> m_user;
  std::vector<unsigned char> m_system;
  std::vector<unsigned char> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
};

// The DACL a file has now, to give a replacement of it (LocalFree'd when it goes).
class ExistingDacl {
 public:
  ExistingDacl() = default;
  ~ExistingDacl() {
    if (m_descriptor != nullptr) ::LocalFree(m_descriptor);
  }
  ExistingDacl(const ExistingDacl&) = delete;
  ExistingDacl& operator=(const ExistingDacl&) = delete;

  // False when `file` is not there or will not tell: the replacement is then a new file as any other.
  bool read(const std::wstring& file) {
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &m_dacl,
                                nullptr, &m_descriptor) != ERROR_SUCCESS) {
      return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(m_descriptor, &control, &revision)) {
      m_protected = (control & SE_DACL_PROTECTED) != 0;
    }
    return true;
  }

  // ERROR_SUCCESS or why `file` could not take it.
  DWORD apply(HANDLE file) const {
    // A protected DACL goes over as it is; an unprotected one keeps taking what the folder hands
    // down, as the old file did (the new one sits in the same folder).
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (m_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                               : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return ::SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, m_dacl, nullptr);
  }

 private:
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  PACL m_dacl = nullptr;
  bool m_protected = false;
};

// Removes what an earlier, interrupted run left at a temporary name. A link there goes itself, the
// file it points at is not touched; a read-only leftover (a copy of a read-only file) goes too.
void remove_leftover(const std::wstring& path) {
  if (::DeleteFileW(path.c_str()) || ::GetLastError() != ERROR_ACCESS_DENIED) return;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return;
  }
  if (::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) ::DeleteFileW(path.c_str());
}

// Renames `from` to `to`, waiting out other programs' handles. A file that an antivirus scanner,
// Explorer's preview or the search indexer has just opened cannot be renamed or replaced for a
// moment (ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED), and the game or a mod manager may still
// be closing a file we replace: a few tries over about two seconds get past those, where a single
// try would fail a save or a copy for nothing. `replace_read_only` lets a read-only target go (a
// copy replaces it whole anyway). ERROR_SUCCESS or the last try's error.
DWORD move_waiting_out_others(const std::wstring& from, const std::wstring& to, DWORD flags, bool replace_read_only) {
  using std::chrono::milliseconds;
  const milliseconds budget = win32::g_sharing_retry_budget;
  milliseconds waited{0};
  milliseconds delay{10};
  DWORD cleared = INVALID_FILE_ATTRIBUTES;  // the target's attributes, when we took its read-only flag
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return ERROR_SUCCESS;
    error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
    if (error == ERROR_ACCESS_DENIED && (flags & MOVEFILE_REPLACE_EXISTING) != 0) {
      // Denials that no waiting ends: a folder in the way, or a file the user made read-only.
      const DWORD attributes = ::GetFileAttributesW(to.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        if (!replace_read_only || cleared != INVALID_FILE_ATTRIBUTES) break;
        if (!::SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) break;
        cleared = attributes;
        continue;
      }
    }
    if (waited >= budget) break;
    const milliseconds pause = std::min(delay, budget - waited);
    std::this_thread::sleep_for(pause);
    waited += pause;
    delay *= 2;
  }
  if (cleared != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(to.c_str(), cleared);  // it stays as it was
  return error;
}

// Writes all of `data`; ERROR_SUCCESS or the error.
DWORD write_all(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(file, data, want, &put, nullptr)) return ::GetLastError();
    if (put == 0) return ERROR_WRITE_FAULT;
    data += put;
    size -= put;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp_path, std::string_view bytes,
                                                   FileAccess access) {
  const std::wstring target_name = win32::win32_path(target);
  const std::wstring temp_name = win32::win32_path(temp_path);

  OwnerOnlySecurity owner_only;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (access == FileAccess::owner_only) {
    // Given at creation, so the token is never readable by others, not even for a moment.
    if (const DWORD error = owner_only.build(); error != ERROR_SUCCESS) {
      return std::unexpected(describe("cannot restrict", temp_path, error));
    }
    security = owner_only.attributes();
  }
  // The target's DACL is copied onto the new file rather than using ReplaceFileW: that keeps the
  // ACL too, but it is several steps, not one rename (a failure part way, ERROR_UNABLE_TO_MOVE_
  // REPLACEMENT, can leave the target missing), and it cannot write through.
  ExistingDacl existing;
  const bool keep = access == FileAccess::keep_existing && existing.read(target_name);

  // A leftover of an interrupted write goes first; what is at the temporary name is never written
  // through (a link there could reach a file that must not change): CREATE_NEW fails on any name
  // that is still there, link or not.
  remove_leftover(temp_name);
  // WRITE_DAC only when needed: a folder granting "Modify" alone would refuse the file otherwise.
  OwnedHandle file(::CreateFileW(temp_name.c_str(), GENERIC_WRITE | (keep ? WRITE_DAC : 0), 0, security, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(describe("cannot create", temp_path, ::GetLastError()));

  const auto fail = [&](const char* what, DWORD error) -> std::expected<void, std::string> {
    file.reset();
    ::DeleteFileW(temp_name.c_str());  // best effort: a leftover temporary file is harmless
    return std::unexpected(describe(what, temp_path, error));
  };

  if (keep) {
    // FAT and exFAT (a game on a USB drive) keep no permissions at all: nothing to carry over.
    if (const DWORD error = existing.apply(file.get());
        error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
      return fail("cannot set the permissions of", error);
    }
  }
  if (const DWORD error = write_all(file.get(), bytes.data(), bytes.size()); error != ERROR_SUCCESS) {
    return fail("cannot write", error);
  }
  if (!::FlushFileBuffers(file.get())) return fail("cannot flush", ::GetLastError());
  if (const DWORD error = file.close(); error != ERROR_SUCCESS) return fail("cannot close", error);

  // Waiting: a scanner looks at the settings file the moment the game has written it. A target the
  // user made read-only (SkyrimPrefs.ini, to keep the game's hands off it) is refused, not replaced.
  if (const DWORD error =
          move_waiting_out_others(temp_name, target_name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, false);
      error != ERROR_SUCCESS) {
    ::DeleteFileW(temp_name.c_str());
    return std::unexpected(describe("cannot replace", target, error));
  }
  return {};
}

void FileLock::release() {
  if (m_handle != kNone) {
    const auto handle = reinterpret_cast<HANDLE>(m_handle);
    // Closing drops the lock too, but only once Windows gets round to it: a taker waiting in
    // another process gets it at once this way.
    OVERLAPPED whole{};
    ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(handle);
  }
  m_handle = kNone;
}

namespace {

// The lock file, opened for a byte-range lock. Others may open, read and even delete the file:
// the lock is on its byte range, not on the handle's sharing, so a second launcher waits in (or is
// refused by) LockFileEx instead of failing to open.
std::expected<OwnedHandle, std::string> open_lock_file(const std::filesystem::path& lock_path) {
  OwnerOnlySecurity owner_only;
  if (const DWORD error = owner_only.build(); error != ERROR_SUCCESS) {
    return std::unexpected(describe("cannot restrict", lock_path, error));
  }
  OwnedHandle file(::CreateFileW(win32::win32_path(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only.attributes(),
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(describe("cannot open", lock_path, ::GetLastError()));
  return std::expected<OwnedHandle, std::string>(std::in_place, file.release());
}

}  // namespace

std::expected<FileLock, std::string> lock_file_exclusive(const std::filesystem::path& lock_path) {
  auto file = open_lock_file(lock_path);
  if (!file) return std::unexpected(file.error());
  OVERLAPPED whole{};  // from offset 0, every byte there could be
  if (!::LockFileEx(file->get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return std::unexpected(describe("cannot lock", lock_path, ::GetLastError()));
  }
  return FileLock(reinterpret_cast<FileLock::Handle>(file->release()));
}

std::expected<std::optional<FileLock>, std::string> try_lock_file_exclusive(const std::filesystem::path& lock_path) {
  auto file = open_lock_file(lock_path);
  if (!file) return std::unexpected(file.error());
  OVERLAPPED whole{};
  // Byte-range locks belong to the handle, so a second taker in this same process is refused too.
  if (!::LockFileEx(file->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>();
    return std::unexpected(describe("cannot lock", lock_path, error));
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<FileLock::Handle>(file->release())));
}

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the check for a target and the move are one step in the file
  // system: no name can appear in between. Waiting, as a mod folder just unpacked is still being
  // scanned when it is moved into place.
  const DWORD error = move_waiting_out_others(win32::win32_path(from), win32::win32_path(to), 0, false);
  if (error != ERROR_SUCCESS) return std::unexpected(system_error_text(error));
  return {};
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  // Shared every way, so that reading a file never makes another program's save of it fail.
  const OwnedHandle in(::CreateFileW(win32::win32_path(file).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return std::nullopt;  // a folder does not open without FILE_FLAG_BACKUP_SEMANTICS
  // Files on disk only: a pipe or a console under a file's name could wait for ever.
  if (::GetFileType(in.get()) != FILE_TYPE_DISK) return std::nullopt;
  std::string text;
  if (LARGE_INTEGER size{}; ::GetFileSizeEx(in.get(), &size) && size.QuadPart > 0) {
    text.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    text.append(buffer.data(), got);
  }
  return text;
}

namespace {

// Whether a reparse tag makes the file a stand-in for another name (a symbolic link, a junction, a
// mount point). Others (compact.exe's compression, deduplication, OneDrive placeholders) are
// regular files with their own bytes and are copied and listed as such.
bool is_link_tag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

// What CopyFileExW's progress routine needs to report pieces and take a cancel.
struct CopyProgress {
  const std::function<bool(std::uint64_t)>* on_bytes = nullptr;
  std::uint64_t reported = 0;
  bool cancelled = false;
  std::exception_ptr failure;  // never thrown through the system's frames
};

DWORD CALLBACK report_progress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER stream_done,
                               DWORD stream_number, DWORD, HANDLE, HANDLE, LPVOID context) {
  auto& progress = *static_cast<CopyProgress*>(context);
  // Stream 1 is the file's bytes; the others (a download's zone mark) are not what the caller
  // counts against the size.
  if (stream_number != 1) return PROGRESS_CONTINUE;
  const auto done = static_cast<std::uint64_t>(stream_done.QuadPart);
  if (done <= progress.reported) return PROGRESS_CONTINUE;
  const std::uint64_t piece = done - progress.reported;
  progress.reported = done;
  try {
    if ((*progress.on_bytes)(piece)) return PROGRESS_CONTINUE;
  } catch (...) {
    progress.failure = std::current_exception();
  }
  progress.cancelled = true;
  return PROGRESS_CANCEL;
}

// The bytes of `in` into `out` through a buffer that `on_data` reads along.
std::expected<void, std::string> copy_through_buffer(HANDLE in, HANDLE out, std::uint64_t size,
                                                     const std::function<bool(std::uint64_t)>& on_bytes,
                                                     const std::function<void(std::string_view)>& on_data) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size - done));
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), want, &got, nullptr)) {
      return std::unexpected(system_error_text(::GetLastError()));
    }
    if (got == 0) return std::unexpected("the file ended early");  // it shrank while being copied
    on_data(std::string_view(buffer.data(), got));
    if (const DWORD error = write_all(out, buffer.data(), got); error != ERROR_SUCCESS) {
      return std::unexpected(system_error_text(error));
    }
    done += got;
    if (on_bytes && !on_bytes(got)) return std::unexpected("cancelled");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 const std::function<bool(std::uint64_t)>& on_bytes,
                                                 const std::function<void(std::string_view)>& on_data) {
  const std::wstring from_name = win32::win32_path(from);
  // Held without FILE_SHARE_DELETE for the whole copy: nobody can rename `from` away and put a link
  // in its place between the check here and CopyFileExW opening it by name.
  constexpr DWORD kShare = FILE_SHARE_READ;
  OwnedHandle in(::CreateFileW(from_name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return std::unexpected(system_error_text(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.get(), &info)) return std::unexpected(system_error_text(::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(in.get()) != FILE_TYPE_DISK) {
    return std::unexpected("not a regular file");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(in.get(), FileAttributeTagInfo, &tag, sizeof(tag))) {
      return std::unexpected(system_error_text(::GetLastError()));
    }
    if (is_link_tag(tag.ReparseTag)) return std::unexpected("not a regular file");  // a link is never followed
    // A compressed or placeholder file reads its bytes only when opened the usual way. The same
    // file must come back (the first handle is still open, so the name cannot have moved).
    OwnedHandle plain(::CreateFileW(from_name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    BY_HANDLE_FILE_INFORMATION again{};
    if (!plain.valid() || !::GetFileInformationByHandle(plain.get(), &again)) {
      return std::unexpected(system_error_text(::GetLastError()));
    }
    if (again.dwVolumeSerialNumber != info.dwVolumeSerialNumber || again.nFileIndexHigh != info.nFileIndexHigh ||
        again.nFileIndexLow != info.nFileIndexLow) {
      return std::unexpected("not a regular file");
    }
    in.reset(plain.release());
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;

  // A named temporary file next to `to` that takes its name once complete (Windows has no unnamed
  // files). A leftover of an earlier crash, perhaps read-only, goes first; a link in its place is
  // never written through, as both ways below create the file anew and fail on any existing name.
  const std::filesystem::path temp_path(to.native() + L".morvik-kveld-tmp");
  const std::wstring temp = win32::win32_path(temp_path);
  remove_leftover(temp);

  std::expected<void, std::string> copied;
  if (!on_data) {
    // CopyFileExW takes the fastest way the volume offers (server-side copy on a network share) and
    // keeps the attributes and the modification time.
    CopyProgress progress;
    progress.on_bytes = &on_bytes;
    const bool done = ::CopyFileExW(from_name.c_str(), temp.c_str(), on_bytes ? report_progress : nullptr, &progress,
                                    nullptr, COPY_FILE_FAIL_IF_EXISTS) != 0;
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (progress.failure) {
      remove_leftover(temp);
      std::rethrow_exception(progress.failure);
    }
    if (progress.cancelled || error == ERROR_REQUEST_ABORTED) {
      copied = std::unexpected(std::string("cancelled"));
    } else if (!done) {
      copied = std::unexpected(system_error_text(error));
    } else if (on_bytes && progress.reported < size && !on_bytes(size - progress.reported)) {
      // Bytes the progress routine never heard of (Wine calls none at all): the caller still hears
      // every byte, and a stop still leaves nothing behind, if only at the end.
      copied = std::unexpected(std::string("cancelled"));
    }
  } else {
    OwnedHandle out(::CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
    if (!out.valid()) return std::unexpected(system_error_text(::GetLastError()));
    try {
      copied = copy_through_buffer(in.get(), out.get(), size, on_bytes, on_data);
    } catch (...) {
      out.reset();
      remove_leftover(temp);
      throw;
    }
    if (copied) {
      // Times and the attributes CopyFileExW would carry over; best effort, as a copy with a new
      // time is still the same bytes.
      constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
      FILE_BASIC_INFO basic{};
      basic.LastAccessTime.LowPart = info.ftLastAccessTime.dwLowDateTime;
      basic.LastAccessTime.HighPart = static_cast<LONG>(info.ftLastAccessTime.dwHighDateTime);
      basic.LastWriteTime.LowPart = info.ftLastWriteTime.dwLowDateTime;
      basic.LastWriteTime.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
      basic.FileAttributes = info.dwFileAttributes & kKept;  // 0 leaves them alone
      ::SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof(basic));
    }
    if (const DWORD error = out.close(); copied && error != ERROR_SUCCESS) {
      copied = std::unexpected(system_error_text(error));
    }
  }
  in.reset();  // the source need not stay locked against renames while the copy is moved in

  if (copied) {
    // Waiting: the copy just written is what a scanner opens first. A read-only old copy goes, as
    // the new one replaces it whole and carries the source's own attributes.
    const DWORD error = move_waiting_out_others(temp, win32::win32_path(to), MOVEFILE_REPLACE_EXISTING, true);
    if (error == ERROR_SUCCESS) return {};
    copied = std::unexpected(system_error_text(error));
  }
  remove_leftover(temp);  // best effort: the next copy removes it first
  return copied;
}

bool copies_share_blocks(const std::filesystem::path&, const std::filesystem::path&) {
  // Block cloning exists on ReFS alone (Dev Drives), where game libraries rarely are; the copy does
  // not use it, so no copy shares blocks.
  return false;
}

namespace {

std::wstring join(const std::wstring& folder, std::wstring_view name) {
  return folder + (folder.ends_with(L'\\') ? L"" : L"\\") + std::wstring(name);
}

// Adds the regular files in `folder` (named `prefix` so far) and below; false when a folder cannot
// be read. Each entry comes with its attributes and size from the folder's own listing, so no file
// is opened or looked up by its path.
bool list_below(const std::wstring& folder, const std::string& prefix, std::vector<ListedFile>& out, int depth) {
  if (depth >= 256) return false;  // deeper than any mod goes: a loop of mounted folders, say
  const std::wstring pattern = win32::win32_path(std::filesystem::path(join(folder, L"*")));
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty drive root
  bool ok = true;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    // With the reparse flag set, dwReserved0 is the tag: links are left out, compressed files are not.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(entry.dwReserved0)) continue;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ok = list_below(join(folder, name), prefix + narrow(name) + "/", out, depth + 1);
    } else {
      const std::uint64_t size = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
      out.push_back({prefix + narrow(name), size});
    }
  } while (ok && ::FindNextFileW(find, &entry));
  if (ok && ::GetLastError() != ERROR_NO_MORE_FILES) ok = false;
  ::FindClose(find);
  return ok;
}

}  // namespace

std::optional<std::vector<ListedFile>> list_regular_files(const std::filesystem::path& folder) {
  const std::wstring root = win32::win32_path(folder);
  const DWORD attributes = ::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  std::vector<ListedFile> files;
  if (!list_below(root, "", files, 0)) return std::nullopt;
  return files;
}

}  // namespace morvik

namespace morvik {

std::optional<std::string> stored_entry_name(const std::filesystem::path& folder, std::string_view name) {
  // The search below reads "*?<>\"" as wildcards and forgives a trailing dot or space (and a
  // short 8.3 name): none of those may find another entry than the one named. Windows allows
  // none of these characters in a name anyway.
  if (name.empty() || name.find_first_of("*?<>\"|:/\\") != std::string_view::npos || name.back() == '.' ||
      name.back() == ' ') {
    return std::nullopt;
  }
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW(win32::win32_path(folder / win32::widen(name)).c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(search);
  std::string stored = win32::narrow(found.cFileName);
  if (fold_case(stored) != fold_case(name)) return std::nullopt;  // found through its short name
  return stored;
}

}  // namespace morvik
