#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// The items with `separator` between them.
[[nodiscard]] std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

// True when the bytes form well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

[[nodiscard]] std::string ascii_lower(std::string_view text);

// The text without the ASCII white space (space, tab, CR, LF, FF, VT) around it.
[[nodiscard]] std::string_view trim_blanks(std::string_view text);

// The lines of a text without their ends (LF or CR LF); a final line end adds no empty line.
[[nodiscard]] std::vector<std::string> text_lines(std::string_view text);

// Lower case for comparing file names as Windows does, without regard to letter case: ASCII,
// Latin-1, Latin Extended-A (Polish letters among them), Greek and Cyrillic capitals are folded;
// other characters and bytes that are not UTF-8 stay as they are.
[[nodiscard]] std::string fold_case(std::string_view text);

// application/x-www-form-urlencoded byte serialisation: ALPHA, DIGIT, '*', '-', '.', '_' kept,
// space as '+', every other byte as %XX with upper-case hex digits.
[[nodiscard]] std::string form_url_encode(std::string_view text);

// Percent-encodes every byte but ASCII letters, digits and - . _ ~ (upper-case hex digits), so a
// whole file path fits in one URL path segment.
[[nodiscard]] std::string percent_encode_component(std::string_view text);

// A token the launcher passes on (a session, a play token, a queue ticket): non-empty, at most
// 4 KiB, and free of control characters, since it becomes a request header or a line of a file.
[[nodiscard]] bool is_passable_token(std::string_view text);

// Decodes %XX sequences; a malformed sequence gives nothing.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace morvik
