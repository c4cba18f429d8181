#include <windows.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/url_handler.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

// A string value under HKEY_CURRENT_USER, or nothing.
std::optional<std::wstring> user_string(const std::wstring& key, const wchar_t* value) {
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

}  // namespace

std::expected<void, std::string> register_url_handler(const UrlHandler& handler, const Environment& /*env*/) {
  if (handler.scheme.empty() || handler.scheme.find_first_of("\\/") != std::string::npos) {
    return std::unexpected("not a link scheme: " + handler.scheme);
  }
  // The program itself as the shell starts it, the link quoted as one argument. A Windows path
  // cannot hold a quote, so none can end the program's part early.
  const std::wstring program = handler.program.native();
  if (program.find(L'"') != std::wstring::npos) return std::unexpected("the program's path holds a quote");
  const std::wstring root = L"Software\\Classes\\" + win32::widen(handler.scheme);
  const std::wstring command_key = root + L"\\shell\\open\\command";
  const std::vector<std::pair<std::pair<std::wstring, const wchar_t*>, std::wstring>> values = {
      {{root, nullptr}, L"URL:" + win32::widen(handler.display_name)},
      {{root, L"URL Protocol"}, L""},
      {{command_key, nullptr}, L"\"" + program + L"\" \"%1\""},
  };
  bool unchanged = true;
  for (const auto& [where, data] : values) unchanged = unchanged && user_string(where.first, where.second) == data;
  if (unchanged) return {};
  for (const auto& [where, data] : values) {
    const LSTATUS rc = ::RegSetKeyValueW(HKEY_CURRENT_USER, where.first.c_str(), where.second, REG_SZ, data.c_str(),
                                         static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) {
      return std::unexpected("cannot write HKEY_CURRENT_USER\\" + win32::narrow(where.first) + ": " +
                             win32::system_error_text(static_cast<DWORD>(rc)));
    }
  }
  return {};
}

}  // namespace morvik
