#include "common/lz4_frame.hpp"

#include <gtest/gtest.h>

#include "support/bsa_builder.hpp"

namespace morvik {
namespace {

// Text that compresses well, then bytes that do not, long enough for several 64 KiB blocks.
std::string sample() {
  std::string data;
  for (int i = 0; i < 12'000; ++i) data += "NiTriShape " + std::to_string(i % 97) + " bone weights; ";
  std::uint32_t x = 12345;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  return data;
}

TEST(Lz4Frame, DecodesWhatLiblz4WritesInEverySettingTheArchivesUse) {
  const std::string data = sample();
  for (int block = 4; block <= 7; ++block) {
    for (int bits = 0; bits < 16; ++bits) {
      const test::Lz4FrameOptions options{.block_size_id = block,
                                          .independent_blocks = (bits & 1) != 0,
                                          .block_checksums = (bits & 2) != 0,
                                          .content_checksum = (bits & 4) != 0,
                                          .content_size = (bits & 8) != 0};
      const auto decoded = decode_lz4_frame(test::lz4_frame(data, options), data.size());
      ASSERT_TRUE(decoded.has_value()) << "block " << block << " bits " << bits << ": " << decoded.error();
      EXPECT_TRUE(*decoded == data) << "block " << block << " bits " << bits;
    }
  }
  EXPECT_EQ(decode_lz4_frame(test::lz4_frame(""), 0).value(), "");
}

// A frame by hand: magic, FLG, BD, the header checksum byte, then the given blocks and the end mark.
std::string frame(unsigned char flg, unsigned char bd, const std::string& blocks, bool end = true) {
  std::string out("\x04\x22\x4d\x18", 4);
  out.push_back(static_cast<char>(flg));
  out.push_back(static_cast<char>(bd));
  out.push_back('\x00');
  out += blocks;
  if (end) out += std::string(4, '\0');
  return out;
}
std::string block(std::uint32_t word, const std::string& bytes) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  return out + bytes;
}
std::string compressed(const std::string& bytes) { return block(static_cast<std::uint32_t>(bytes.size()), bytes); }

TEST(Lz4Frame, RefusesWhatIsDamagedOrOutsideTheSubset) {
  const std::string run("\x11" "a" "\x01\x00" "\x00", 5);  // "a", then a 5-byte copy of it: "aaaaaa"
  // "a" and a copy of 65 540 bytes: one more than a 64 KiB block may hold, in a member of 70 000.
  const std::string long_run = std::string("\x1f" "a" "\x01\x00", 4) + std::string(256, '\xff') + "\xf1" + std::string(1, '\0');
  ASSERT_EQ(decode_lz4_frame(frame(0x40, 0x40, compressed(run)), 6).value(), "aaaaaa");
  ASSERT_EQ(decode_lz4_frame(frame(0x40, 0x40, block(0x80000003u, "raw")), 3).value(), "raw");
  std::string sized = frame(0x48, 0x40, "", false);
  sized.insert(6, std::string("\x06\0\0\0\0\0\0\0", 8));
  ASSERT_EQ(decode_lz4_frame(sized + compressed(run) + std::string(4, '\0'), 6).value(), "aaaaaa");

  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t size;
    const char* error;
  } cases[] = {
      {"too short", std::string("\x04\x22\x4d\x18\x40", 5), 0, "Truncated BSA member"},
      {"other magic", frame(0x40, 0x40, "").replace(0, 1, "\x05"), 0, "Unsupported LZ4 frame header"},
      {"version 00", frame(0x00, 0x40, ""), 0, "Unsupported LZ4 frame header"},
      {"a dictionary", frame(0x41, 0x40, ""), 0, "Unsupported LZ4 frame header"},
      {"the reserved flag", frame(0x42, 0x40, ""), 0, "Unsupported LZ4 frame header"},
      {"reserved block bits", frame(0x40, 0x41, ""), 0, "Unsupported LZ4 frame header"},
      {"blocks of 16 KiB", frame(0x40, 0x30, ""), 0, "Invalid LZ4 block size"},
      {"the block descriptor's high bit", frame(0x40, 0xC0, ""), 0, "Unsupported LZ4 frame header"},
      {"an empty raw block", frame(0x40, 0x40, block(0x80000000u, "")), 0, "Invalid LZ4 block length"},
      {"a match past the block's 64 KiB", frame(0x40, 0x40, compressed(long_run)), 70'000, "Invalid LZ4 match range"},
      {"a content size that differs", sized + compressed(run) + std::string(4, '\0'), 7,
       "LZ4 content size disagrees with BSA member size"},
      {"a sized header cut short", sized.substr(0, 12), 6, "Truncated BSA member"},
      {"no block size word", frame(0x40, 0x40, "", false), 0, "Truncated BSA member"},
      {"a block longer than the maximum", frame(0x40, 0x40, block(0x10001, "")), 0, "Invalid LZ4 block length"},
      {"a block cut short", frame(0x40, 0x40, block(5, "ab"), false), 6, "Truncated BSA member"},
      {"a match at offset zero", frame(0x40, 0x40, compressed(std::string("\x11" "a" "\x00\x00" "\x00", 5))), 6,
       "Invalid LZ4 match range"},
      {"a match before the output", frame(0x40, 0x40, compressed(std::string("\x11" "a" "\x02\x00" "\x00", 5))), 6,
       "Invalid LZ4 match range"},
      {"a match past the size", frame(0x40, 0x40, compressed(run)), 5, "Invalid LZ4 match range"},
      {"literals past the size", frame(0x40, 0x40, compressed(std::string("\x30" "abc", 4))), 2,
       "LZ4 output exceeds advertised size"},
      {"a raw block past the size", frame(0x40, 0x40, block(0x80000003u, "raw")), 2, "LZ4 output exceeds advertised size"},
      {"a match into the block before", frame(0x60, 0x40, compressed("\x10" "a") + compressed(std::string("\x01\x01\x00" "\x00", 4))),
       6, "Invalid LZ4 match range"},
      {"too little output", frame(0x40, 0x40, compressed(run)), 7, "LZ4 frame does not match BSA member size"},
      {"a byte after the end", frame(0x40, 0x40, compressed(run)) + "x", 6, "LZ4 frame does not match BSA member size"},
      {"a missing content checksum", frame(0x44, 0x40, compressed(run)), 6, "Truncated BSA member"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_lz4_frame(c.bytes, c.size);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  // Every cut of a valid frame fails cleanly.
  const std::string whole = test::lz4_frame(sample().substr(0, 70'000), {.block_checksums = true, .content_size = true});
  for (std::size_t cut = 0; cut < whole.size(); cut += 97) EXPECT_FALSE(decode_lz4_frame(whole.substr(0, cut), 70'000)) << cut;
}

}  // namespace
}  // namespace morvik
