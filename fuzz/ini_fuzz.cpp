// The INI writer edits files the player, the game and other tools have touched, so it must cope with
// any bytes. The first bytes choose a small change list from names that often collide with each other
// in letter case; the rest is the text. Checked for every input:
// - applying the changes a second time changes nothing;
// - the result reads back with every changed value;
// - every key the changes do not name keeps its value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "game_settings/ini_file.hpp"

namespace {

using morvik::IniChanges;
using morvik::IniModel;

constexpr std::string_view kSections[] = {"", "General", "display", "Display"};
constexpr std::string_view kKeys[] = {"k", "K", "bInverty", "i Size"};
constexpr std::string_view kValues[] = {"", "1", "a=b", "x ; y"};
constexpr std::size_t kMaxChanges = 4;

template <std::size_t N>
std::string pick(const std::string_view (&names)[N], std::uint8_t byte) {
  return std::string(names[byte % N]);
}

// Takes one byte for the count and three per change from the front of the input.
IniChanges take_changes(std::string_view& input) {
  IniChanges changes;
  if (input.empty()) return changes;
  const std::size_t count = static_cast<std::uint8_t>(input.front()) % (kMaxChanges + 1);
  input.remove_prefix(1);
  for (std::size_t i = 0; i < count && input.size() >= 3; ++i) {
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(input[at]); };
    changes.push_back({pick(kSections, byte(0)), {{pick(kKeys, byte(1)), pick(kValues, byte(2))}}});
    input.remove_prefix(3);
  }
  return changes;
}

using Place = std::pair<std::string, std::string>;

std::map<Place, std::string> last_values(const IniChanges& changes) {
  std::map<Place, std::string> values;
  for (const auto& section : changes) {
    for (const auto& [key, value] : section.values) {
      values[{morvik::ascii_lower(section.section), morvik::ascii_lower(key)}] = value;
    }
  }
  return values;
}

void check(bool holds) {
  if (!holds) std::abort();
}

void check_untouched_keys(const IniModel& before, const IniModel& after, const std::map<Place, std::string>& changed) {
  for (const auto& [section, keys] : before.sections) {
    for (const auto& [key, value] : keys) {
      if (changed.contains({section, key})) continue;
      check(morvik::ini_get(after, section, key) == value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const IniChanges changes = take_changes(input);
  const std::string_view text = input;

  const std::string once = morvik::ini_apply(text, changes);
  check(morvik::ini_apply(once, changes) == once);

  const auto changed = last_values(changes);
  const IniModel after = morvik::ini_parse(once);
  for (const auto& [place, value] : changed) check(morvik::ini_get(after, place.first, place.second) == value);
  check_untouched_keys(morvik::ini_parse(text), after, changed);
  return 0;
}
