#include "common/path_text.hpp"

#include <algorithm>
#include <cwchar>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morvik {

#ifdef _WIN32
// The system's own conversions: a byte sequence that is not UTF-8, or a lone surrogate in a name
// on disk (NTFS allows them), becomes U+FFFD instead of throwing out of the whole operation, as
// the standard library's conversions do.
std::filesystem::path path_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return std::filesystem::path(std::move(wide));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  }
  return text;
}

std::string path_to_generic_utf8(const std::filesystem::path& path) {
  std::string text = path_to_utf8(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}
#else
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::string path_to_generic_utf8(const std::filesystem::path& path) { return path.generic_string(); }
#endif

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wide_mode;
  for (const char* c = mode; *c != '\0'; ++c) wide_mode += static_cast<wchar_t>(*c);
  return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace morvik
