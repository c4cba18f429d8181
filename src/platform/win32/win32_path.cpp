#include "platform/win32/win32_path.hpp"

#include <windows.h>

#include <algorithm>
#include <string_view>

namespace morvik::win32 {
namespace {

constexpr std::wstring_view kLocalPrefix = LR"(\\?\)";
constexpr std::wstring_view kDevicePrefix = LR"(\\.\)";
constexpr std::wstring_view kNtPrefix = LR"(\??\)";
constexpr std::wstring_view kUncPrefix = LR"(\\?\UNC\)";

// CreateDirectoryW stops 12 short of MAX_PATH (room for an 8.3 name inside), so that is where the
// prefix has to start for folders and files alike.
constexpr std::size_t kLongFrom = MAX_PATH - 12;

bool has_prefix(std::wstring_view text) {
  return text.starts_with(kLocalPrefix) || text.starts_with(kDevicePrefix) || text.starts_with(kNtPrefix);
}

}  // namespace

std::wstring win32_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // Behind a prefix Windows takes every character literally, so such a path is never touched.
  if (text.empty() || has_prefix(text)) return text;

  // GetFullPathNameW also resolves "." and ".." here: with the prefix on, Windows would not.
  std::wstring full(std::max<std::size_t>(text.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD got = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (got == 0) return text;  // the call that gets it reports the error
    if (got < full.size()) {
      full.resize(got);
      break;
    }
    full.resize(got);  // `got` counts the terminating null when the buffer was too small
  }
  if (full.size() < kLongFrom || has_prefix(full)) return full;
  if (full.starts_with(LR"(\\)")) return std::wstring(kUncPrefix) + full.substr(2);
  return std::wstring(kLocalPrefix) + full;
}

}  // namespace morvik::win32
