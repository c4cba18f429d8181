// The control-map readers on arbitrary bytes: the text as the control map and as the custom map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "game_settings/control_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto bindings = morvik::parse_custom_control_map(input);
  for (const auto& binding : bindings) {
    if (binding.offset + 4 > input.size()) __builtin_trap();
  }
  std::string text = input;
  std::string bytes = input;
  for (const auto event : morvik::kGameHotkeyEvents) {
    (void)morvik::read_event_code(input, event, bindings, input);
    (void)morvik::bind_event(text, bytes, bindings, event, 0x1e);
  }
  if (bytes.size() != input.size()) __builtin_trap();
  return 0;
}
