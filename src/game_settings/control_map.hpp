#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// Key codes shared by the editors and the page: 1–254 keyboard scan codes (DIK), 256–263 mouse
// buttons 0–7.
inline constexpr int kFirstMouseCode = 256;
inline constexpr int kLastMouseCode = 263;
[[nodiscard]] bool is_bindable_code(int code);

// The control-map events the page edits, in the page's order (names exactly as in the map).
inline constexpr std::array<std::string_view, 24> kGameHotkeyEvents = {
    "Forward",          "Back",          "Strafe Left",       "Strafe Right", "Left Attack/Block", "Right Attack/Block",
    "Activate",         "Ready Weapon",  "Tween Menu",        "Toggle POV",   "Jump",              "Sprint",
    "Shout",            "Sneak",         "Run",               "Toggle Always Run", "Auto-Move",    "Favorites",
    "Journal",          "Pause",         "Quick Inventory",   "Quick Magic",  "Quick Stats",       "Quick Map"};
[[nodiscard]] bool is_game_hotkey_event(std::string_view name);

// One binding of the game's binary custom control map (ControlMap_Custom.txt): record 0 holds the
// keyboard codes, record 1 the mouse codes; `offset` is where the 4 big-endian code bytes sit.
struct CustomBinding {
  int record = 0;
  std::uint8_t ordinal = 0;
  std::size_t offset = 0;
};

// The bindings of the first two records. Records of another type are skipped; a length below 3
// ends the parse; a record that runs past the end is cut there, and an entry whose code would
// lie past the end is dropped.
[[nodiscard]] std::vector<CustomBinding> parse_custom_control_map(std::string_view bytes);

// The event's place in the first block of the control map (comments skipped, counting from 0 and
// wrapping at 256); nothing when it is not in that block.
[[nodiscard]] std::optional<std::uint8_t> event_ordinal(std::string_view text, std::string_view event);

// The event's key code: the custom map's codes over the text's columns, a mouse button before a
// key; nothing when the event is missing or unbound.
[[nodiscard]] std::optional<int> read_event_code(std::string_view text, std::string_view event,
                                                 const std::vector<CustomBinding>& bindings, std::string_view bytes);

// Binds the event to `code` (is_bindable_code): its line gets the new keyboard and mouse columns
// (everything after them stays), and the custom map's entries of the event get the new codes
// unless the event already reads as `code`. True when `bytes` changed.
bool bind_event(std::string& text, std::string& bytes, const std::vector<CustomBinding>& bindings,
                std::string_view event, int code);

// "0x1f", "0X1F", "1f" as a number; nothing for anything else, an overlong text included.
[[nodiscard]] std::optional<std::uint32_t> parse_hex_code(std::string_view text);

}  // namespace morvik
