#include "common/safe_path.hpp"

#include <algorithm>

#include "common/path_text.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

// Windows opens a device, not a file, for these names whatever extension follows ("nul.esp",
// "COM1.txt", "aux .ini", "CONIN$"), in any letter case; the superscript digits count as digits.
bool is_device_name(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string folded = ascii_lower(stem);
  if (folded == "con" || folded == "prn" || folded == "aux" || folded == "nul" || folded == "conin$" ||
      folded == "conout$") {
    return true;
  }
  if (folded.size() < 4 || (!folded.starts_with("com") && !folded.starts_with("lpt"))) return false;
  const std::string_view digit = std::string_view(folded).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

std::expected<void, std::string> check_segment(std::string_view segment) {
  if (segment.empty()) return std::unexpected(std::string("empty path segment"));
  if (is_device_name(segment)) {
    return std::unexpected("path segment \"" + printable(segment) + "\" names a Windows device");
  }
  if (std::ranges::all_of(segment, [](char c) { return c == '.' || c == ' '; })) {
    return std::unexpected("path segment \"" + std::string(segment) + "\" leaves its folder");  // dots and spaces only
  }
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::unexpected(std::string("control character in path"));
    if (c == ':') return std::unexpected(std::string("\":\" in path (drive or stream name)"));
    if (c == '\\') return std::unexpected(std::string("backslash in path"));
  }
  return {};
}

// Calls `each` with every "/"-separated segment of `relative`.
template <typename Each>
void for_each_segment(std::string_view relative, Each each) {
  for (std::size_t start = 0;;) {
    const auto slash = relative.find('/', start);
    each(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown(text);
  std::ranges::replace_if(shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
  return shown;
}

std::expected<void, std::string> check_safe_relative(std::string_view relative) {
  if (relative.empty()) return std::unexpected(std::string("empty path"));
  if (relative.front() == '/') return std::unexpected(std::string("absolute path"));
  if (!is_valid_utf8(relative)) return std::unexpected(std::string("path is not UTF-8"));
  std::expected<void, std::string> result;
  for_each_segment(relative, [&result](std::string_view segment) {
    if (result) result = check_segment(segment);
  });
  return result;
}

std::expected<std::vector<std::string>, std::string> safe_segments(std::string_view relative) {
  if (auto checked = check_safe_relative(relative); !checked) return std::unexpected(std::move(checked.error()));
  std::vector<std::string> segments;
  for_each_segment(relative, [&segments](std::string_view segment) { segments.emplace_back(segment); });
  return segments;
}

std::expected<std::filesystem::path, std::string> safe_join(const std::filesystem::path& base,
                                                            std::string_view relative) {
  auto segments = safe_segments(relative);
  if (!segments) return std::unexpected("refused path \"" + printable(relative) + "\": " + segments.error());
  std::filesystem::path joined = base;
  for (const auto& segment : *segments) joined /= path_from_utf8(segment);
  return joined;
}

bool is_bare_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && check_safe_relative(name).has_value();
}

}  // namespace morvik
