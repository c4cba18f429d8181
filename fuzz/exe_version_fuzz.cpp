/*
 * Feeds arbitrary bytes to the reader of an executable's version and aborts when a version comes
 * back that is not four decimal parts; input that yields no version passes.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "game/exe_version.hpp"

namespace {

// Four dot-separated decimal numbers, each within 16 bits, without leading zeros.
bool is_four_part_version(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Five digits at most keep value within 99999, so the sum cannot wrap before the range check.
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part.front() == '0')) return false;
    std::uint32_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return false;
    ++parts;
    // "1.2.3.4." still has an empty part after its last dot, which the next round refuses.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto version = morvik::exe_version_of(morvik::MemoryBytes(std::span<const std::uint8_t>(data, size)));
  if (version && !is_four_part_version(*version)) std::abort();
  return 0;
}
