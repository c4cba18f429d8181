// The LZ4 frame decoder reads archive members the player's files hold, damaged or not. The first
// three bytes choose the size the member claims (up to 16 MiB, past the 64 KiB block limit); the
// rest is the frame. Checked for
// every input: a frame that decodes gives exactly the claimed size, and nothing is read or written
// out of bounds (the sanitizers watch).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/lz4_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t claimed = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8 |
                                static_cast<std::uint64_t>(data[2]) << 16;
  const std::string_view frame(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto decoded = morvik::decode_lz4_frame(frame, claimed);
  if (decoded && decoded->size() != claimed) std::abort();
  return 0;
}
