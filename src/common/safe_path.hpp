#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// The segments of a "/"-separated relative path that comes from outside the launcher (a
// manifest's `to` or `from`, an archive entry, a server value). Refused, with the reason as an
// English text for the log: an empty path, a leading "/" (absolute) or a drive ("C:"), an empty,
// "." or ".." segment, a segment of dots and spaces only (Windows drops trailing dots, so "..."
// would mean ".."), a Windows device name with or without an extension ("NUL", "con.esp",
// "COM1.txt"), a backslash (a separator on Windows), ":", control characters (NUL, CR, LF…) and
// bytes that are not UTF-8.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> safe_segments(std::string_view relative);

// The same check without splitting: nothing is allocated for a path that passes.
[[nodiscard]] std::expected<void, std::string> check_safe_relative(std::string_view relative);

// One segment that passes the check above: a bare file or folder name, no separator of any kind.
[[nodiscard]] bool is_bare_name(std::string_view name);

// Outside text as a message or a log line may show it: control bytes become "?", so the text
// cannot break a line or forge further log lines.
[[nodiscard]] std::string printable(std::string_view text);

// `base` joined with an outside relative path segment by segment: the result always lies inside
// `base`. The error says why the path was refused.
[[nodiscard]] std::expected<std::filesystem::path, std::string> safe_join(const std::filesystem::path& base,
                                                                          std::string_view relative);

}  // namespace morvik
