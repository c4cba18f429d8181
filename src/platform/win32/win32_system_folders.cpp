#include "platform/win32/win32_system_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/process.hpp"

namespace morvik {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') folder = std::filesystem::path(path);
  ::CoTaskMemFree(path);  // also owed after a failure
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> Win32SystemFolders::documents_dir() const { return known_folder(FOLDERID_Documents); }

std::filesystem::path Win32SystemFolders::default_base_dir() const { return std::filesystem::path(L"C:\\MorvikRP"); }

std::vector<std::filesystem::path> Win32SystemFolders::steam_library_guesses() const {
  return windows_steam_library_guesses();
}

std::optional<std::filesystem::path> Win32SystemFolders::resource_dir() const {
  const auto exe = own_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::filesystem::path> Win32SystemFolders::downloads_dir() const { return known_folder(FOLDERID_Downloads); }

}  // namespace morvik
