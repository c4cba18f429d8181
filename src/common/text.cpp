/*
 * Handles text byte by byte, with neither locale nor Unicode library: joining, case folding, UTF-8
 * checking, trimming, line splitting, and URL encoding and decoding. The functions share no state,
 * so no order of calls matters. Folding is the one path through several helpers: fold_case decodes
 * a two-byte sequence, fold_code_point maps it with the help of the two pair-range tests, and
 * append_utf8 writes the result back. Bytes are widened through unsigned char before range tests
 * on non-ASCII values, because plain char may be signed.
 */
#include "common/text.hpp"

#include <cstdint>

namespace morvik {

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

namespace {

// Capitals and small letters that sit on neighbouring code points, capital first (even) or
// capital second (odd).
bool in_even_pairs(std::uint32_t cp) {
  return (cp >= 0x100 && cp <= 0x12F) || (cp >= 0x132 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177) ||
         (cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) || (cp >= 0x4D0 && cp <= 0x52F);
}
bool in_odd_pairs(std::uint32_t cp) {
  return (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E) || (cp >= 0x4C1 && cp <= 0x4CE);
}

// Maps one code point to its small letter; anything outside the listed ranges comes back
// unchanged. The ranges do not overlap, so a new one must not cut into an existing one, or the
// earlier test would win.
std::uint32_t fold_code_point(std::uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  // U+00D7 is the multiplication sign; adding 0x20 would turn it into U+00F7, the division sign.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  // U+0130 (I with dot) and U+0131 (dotless i) are no pair: each stays itself.
  if (in_even_pairs(cp)) return cp | 1u;
  // U+0141 is odd, so it becomes U+0142, while U+0142 is even and stays. Setting the low bit, as
  // for the even pairs, would be wrong here: it would turn U+0142 into U+0143, a different letter.
  if (in_odd_pairs(cp)) return (cp & 1u) != 0 ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x386) return 0x3AC;                                     // Greek capitals with tonos
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;  // Greek
  // Both small sigmas end up as U+03C3, the value that capital U+03A3 also folds to, so all three
  // compare equal.
  if (cp == 0x3C2) return 0x3C3;                                     // final sigma
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;                  // Cyrillic
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp == 0x4C0) return 0x4CF;
  return cp;
}

// The longest form written is three bytes, so cp must stay below 0x10000. U+0142 gives 0xC5 0x82:
// 0x142 >> 6 is 5, and its low six bits are 2.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The result has as many bytes as the input: the two-byte letters fold to other two-byte letters,
// and the rest is copied one for one. A stray or cut-off byte is passed through and the scan
// resumes at the next one.
std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      ++i;
      continue;
    }
    // Only two-byte sequences hold letters that fold; everything else is copied byte for byte.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0u) == 0x80u) {
      const std::uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      append_utf8(out, fold_code_point(cp));
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The lead byte and its `extra` followers must all fit: with two bytes left and extra == 2,
    // the sequence is cut short. Testing this first keeps text[i + k] in bounds.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // The lead byte test already shuts out two-byte overlongs by starting at 0xC2. Longer ones
    // show only in the decoded value: E0 80 80 decodes to 0, below the 0x800 where three-byte
    // forms begin.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;  // overlong
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it. Text made up of blanks
// alone gives an empty view.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string form_url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, so the string does not grow again while
  // it is filled.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      kKept.find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// A '+' stays a '+', so this reverses percent_encode_component but not the space handling of
// form_url_encode. The decoded bytes may be anything, including NUL or invalid UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%4" has size 2 and fails at i = 0, while "%41" has
    // size 3 and gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool is_passable_token(std::string_view text) {
  constexpr std::size_t kMaxTokenBytes = 4096;
  if (text.empty() || text.size() > kMaxTokenBytes) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass. Without the unsigned cast they could be negative and be mistaken
    // for control characters.
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Stepping past the line feed ends the loop after a final one: "a\n" gives one line, while
    // "a\n\nb" gives "a", an empty line and "b". When no line feed is left, start lands beyond the
    // size, which also ends the loop.
    start = end + 1;
  }
  return lines;
}

}  // namespace morvik
