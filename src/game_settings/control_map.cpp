#include "game_settings/control_map.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace morvik {
namespace {

// The event's line: its name, blanks, the keyboard column, blanks, the mouse column.
struct EventLine {
  std::size_t keyboard_begin = 0;
  std::size_t keyboard_end = 0;
  std::size_t mouse_begin = 0;
  std::size_t mouse_end = 0;
};

std::optional<EventLine> find_event_line(std::string_view text, std::string_view event) {
  const RE2 pattern("(?m)^(" + RE2::QuoteMeta(event) + "[ \t]+)(\\S+)([ \t]+)(\\S+)");
  if (!pattern.ok()) return std::nullopt;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[5];
  if (!pattern.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 5)) return std::nullopt;
  const auto at = [&](const re2::StringPiece& group) { return static_cast<std::size_t>(group.data() - text.data()); };
  return EventLine{.keyboard_begin = at(groups[2]),
                   .keyboard_end = at(groups[2]) + groups[2].size(),
                   .mouse_begin = at(groups[4]),
                   .mouse_end = at(groups[4]) + groups[4].size()};
}

std::uint32_t read_be32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

void write_be32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xff);
}

std::string hex_text(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// The columns as read: the custom map's codes replace the text's.
struct Columns {
  std::string keyboard;
  std::string mouse;
};

std::optional<Columns> event_columns(std::string_view text, std::string_view event,
                                     const std::vector<CustomBinding>& bindings, std::string_view bytes) {
  const auto line = find_event_line(text, event);
  if (!line) return std::nullopt;
  Columns columns{std::string(text.substr(line->keyboard_begin, line->keyboard_end - line->keyboard_begin)),
                  std::string(text.substr(line->mouse_begin, line->mouse_end - line->mouse_begin))};
  if (const auto ordinal = event_ordinal(text, event); ordinal && !bindings.empty()) {
    for (const CustomBinding& binding : bindings) {
      if (binding.ordinal != *ordinal || binding.offset + 4 > bytes.size()) continue;
      (binding.record == 0 ? columns.keyboard : columns.mouse) = hex_text(read_be32(bytes, binding.offset));
    }
  }
  return columns;
}

}  // namespace

bool is_bindable_code(int code) { return (code >= 1 && code <= 254) || (code >= kFirstMouseCode && code <= kLastMouseCode); }

bool is_game_hotkey_event(std::string_view name) {
  return std::ranges::find(kGameHotkeyEvents, name) != kGameHotkeyEvents.end();
}

std::optional<std::uint32_t> parse_hex_code(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("0X")) text.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<CustomBinding> parse_custom_control_map(std::string_view bytes) {
  std::vector<CustomBinding> bindings;
  std::size_t at = 0;
  for (int record = 0; record < 2 && at + 3 <= bytes.size(); ++record) {
    const auto type = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8) |
                               static_cast<unsigned char>(bytes[at + 2]);
    if (length < 3) break;
    const std::size_t end = std::min(bytes.size(), at + length);  // cut at the end of the file
    if (type == 2 && length >= 8) {
      const std::size_t count = (length - 8) / 5 + 1;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = at + 3 + i * 5;
        if (entry + 5 > end) break;  // past the record's end or the file's: dropped
        bindings.push_back(CustomBinding{.record = record,
                                         .ordinal = static_cast<std::uint8_t>(bytes[entry]),
                                         .offset = entry + 1});
      }
    }
    at += length;
  }
  return bindings;
}

std::optional<std::uint8_t> event_ordinal(std::string_view text, std::string_view event) {
  std::uint8_t counter = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.starts_with("//")) continue;
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '\r') return std::nullopt;
    if (line.substr(0, line.find('\t')) == event) return counter;
    ++counter;  // wraps from 255 to 0
  }
  return std::nullopt;
}

std::optional<int> read_event_code(std::string_view text, std::string_view event,
                                   const std::vector<CustomBinding>& bindings, std::string_view bytes) {
  const auto columns = event_columns(text, event, bindings, bytes);
  if (!columns) return std::nullopt;
  if (const auto mouse = parse_hex_code(columns->mouse); mouse && *mouse <= 7) return kFirstMouseCode + static_cast<int>(*mouse);
  if (const auto key = parse_hex_code(columns->keyboard); key && *key >= 1 && *key <= 254) return static_cast<int>(*key);
  return std::nullopt;
}

bool bind_event(std::string& text, std::string& bytes, const std::vector<CustomBinding>& bindings, std::string_view event,
                int code) {
  if (!is_bindable_code(code)) return false;
  const bool mouse = code >= kFirstMouseCode;
  const std::uint32_t keyboard_value = mouse ? 0xff : static_cast<std::uint32_t>(code);
  const std::uint32_t mouse_value = mouse ? static_cast<std::uint32_t>(code - kFirstMouseCode) : 0xff;
  bool bytes_changed = false;
  if (read_event_code(text, event, bindings, bytes) != code && !bindings.empty()) {
    if (const auto ordinal = event_ordinal(text, event)) {
      for (const CustomBinding& binding : bindings) {
        if (binding.ordinal != *ordinal || binding.offset + 4 > bytes.size()) continue;
        write_be32(bytes, binding.offset, binding.record == 0 ? keyboard_value : mouse_value);
        bytes_changed = true;
      }
    }
  }
  if (const auto line = find_event_line(text, event)) {
    text.replace(line->mouse_begin, line->mouse_end - line->mouse_begin, mouse ? hex_text(mouse_value) : "0xff");
    text.replace(line->keyboard_begin, line->keyboard_end - line->keyboard_begin, mouse ? "0xff" : hex_text(keyboard_value));
  }
  return bytes_changed;
}

}  // namespace morvik
