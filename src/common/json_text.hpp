#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morvik {

// How deep JSON from outside (server replies, page arguments, files on disk) may nest. Copying,
// printing and comparing a value recurse once per level; a reply nested thousands deep would
// overflow the stack. Nothing the launcher reads comes near this.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The nesting depth of a JSON text (0 for a scalar), counted without building anything; text
// inside strings is skipped.
[[nodiscard]] std::size_t json_nesting_depth(std::string_view text);

// Parses JSON from outside: refuses text nested deeper than kMaxJsonDepth before the parser
// builds anything. The error is the parser's (English) description.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text);

// A member of an object, or null: a missing member and a value that is not an object both read as
// null, so outside documents are read without a check at every step.
template <typename JsonType>
[[nodiscard]] const JsonType& json_member(const JsonType& object, std::string_view key) {
  static const JsonType kAbsent;
  if (!object.is_object()) return kAbsent;
  const auto it = object.find(key);
  return it == object.end() ? kAbsent : *it;
}

// A value's text, or "" when it is not a string.
template <typename JsonType>
[[nodiscard]] std::string text_of(const JsonType& value) {
  return value.is_string() ? value.template get<std::string>() : std::string();
}

}  // namespace morvik
