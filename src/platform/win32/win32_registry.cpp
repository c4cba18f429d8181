#include "platform/win32/win32_registry.hpp"

#include <windows.h>

#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

struct KeyCloser {
  HKEY key = nullptr;
  ~KeyCloser() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

}  // namespace

std::optional<std::string> Win32Registry::machine_string(std::string_view key, std::string_view value) const {
  const std::wstring key_name = win32::widen(key);
  const std::wstring value_name = win32::widen(value);
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_MULTI_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
  // The value may change between asking for its size and reading it: ask again while it grows.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD bytes = 0;
    LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key_name.c_str(), value_name.c_str(), kFlags, &type, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, key_name.c_str(), value_name.c_str(), kFlags, &type, data.data(), &bytes);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    data.resize(bytes / sizeof(wchar_t));
    if (type == REG_MULTI_SZ) {
      // Parts end with NULs and the list with one more: the parts joined by line feeds.
      while (!data.empty() && data.back() == L'\0') data.pop_back();
      for (wchar_t& c : data) {
        if (c == L'\0') c = L'\n';
      }
    } else if (const auto end = data.find(L'\0'); end != std::wstring::npos) {
      data.resize(end);
    }
    return win32::narrow(data);
  }
  return std::nullopt;
}

std::vector<std::string> Win32Registry::machine_subkeys(std::string_view key) const {
  KeyCloser opened;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::widen(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened.key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];  // a key name is at most 255 characters
    DWORD length = static_cast<DWORD>(std::size(name));
    const LSTATUS rc = ::RegEnumKeyExW(opened.key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    names.push_back(win32::narrow(std::wstring_view(name, length)));
  }
  return names;
}

}  // namespace morvik
