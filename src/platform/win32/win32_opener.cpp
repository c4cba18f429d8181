#include "platform/win32/win32_opener.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/win32/win32_text.hpp"

namespace morvik {

std::expected<void, std::string> ShellOpener::open(const std::string& target) {
  const bool web = target.starts_with("http://") || target.starts_with("https://");
  // The browser's registered command line quotes the address as one argument: a quote, a space or
  // a control character in it could add arguments of its own. A network share is no folder of ours
  // (looking at one would already connect to it).
  const bool clean = std::ranges::none_of(target, [](char c) {
    return c == '"' || c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if ((web && !clean) || target.starts_with("\\\\") || target.starts_with("//")) {
    return std::unexpected("refused to open \"" + target + "\"");
  }
  const std::wstring wide = win32::widen(target);
  std::error_code ec;
  if (!web && (!std::filesystem::path(wide).is_absolute() || !std::filesystem::is_directory(std::filesystem::path(wide), ec))) {
    return std::unexpected("refused to open \"" + target + "\": neither a web address nor a folder");
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call may come from a worker thread that has no message loop to finish it on.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = web ? L"open" : L"explore";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const BOOL opened = ::ShellExecuteExW(&info);
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (opened == FALSE) return std::unexpected("cannot open \"" + target + "\": " + win32::system_error_text(error));
  return {};
}

}  // namespace morvik
