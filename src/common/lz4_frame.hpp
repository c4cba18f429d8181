#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvik {

// Decodes one LZ4 frame (the compressed members of Skyrim SE archives) into exactly
// `expected_size` bytes. Only the subset the game's archives use is accepted: no dictionary, block
// sizes of 64 KiB to 4 MiB; checksums are skipped, not verified. Every length and offset is checked
// against the input and the output, so a damaged or hostile frame ends in an error text, never in
// a read or write out of bounds.
[[nodiscard]] std::expected<std::string, std::string> decode_lz4_frame(std::string_view frame, std::uint64_t expected_size);

}  // namespace morvik
