#include "common/file_time.hpp"

#include <chrono>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morvik {

std::optional<std::filesystem::file_time_type> last_write_time_precise(const std::filesystem::path& file) {
#ifdef _WIN32
  // Past the classic path length a full path needs the "\\?\" prefix.
  std::error_code ec;
  std::wstring name = std::filesystem::absolute(file, ec).make_preferred().native();
  if (ec) name = file.native();
  if (name.size() >= MAX_PATH - 12 && !name.starts_with(L"\\\\")) name.insert(0, L"\\\\?\\");
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) == FALSE) return std::nullopt;
  // 100-nanosecond intervals since 1601-01-01 (UTC).
  const auto intervals = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kIntervalsTo1970 = 116444736000000000ULL;
  const auto since_1970 = std::chrono::nanoseconds((static_cast<std::int64_t>(intervals - kIntervalsTo1970)) * 100);
  return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_1970));
#else
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return written;
#endif
}

}  // namespace morvik
