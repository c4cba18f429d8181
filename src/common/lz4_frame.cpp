#include "common/lz4_frame.hpp"

#include <algorithm>
#include <cstring>

namespace morvik {
namespace {

constexpr std::string_view kTruncated = "Truncated BSA member";
constexpr std::string_view kMatchRange = "Invalid LZ4 match range";
constexpr std::string_view kTooLong = "LZ4 output exceeds advertised size";
constexpr std::uint32_t kMagic = 0x184D2204;

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p) { return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// Adds a length's continuation bytes (each 255 means another follows) to `length`; false when the
// block ends first.
bool add_continuation(const unsigned char* in, std::size_t size, std::size_t& p, std::size_t& length) {
  unsigned char more = 255;
  while (more == 255) {
    if (p >= size) return false;
    more = in[p++];
    length += more;
  }
  return true;
}

// Output room past the frame's size, so that copies may move whole 16-byte pieces; the extra bytes
// are cut off at the end. Every length is checked against the real size before a copy.
constexpr std::size_t kSlack = 64;

// Copies `count` bytes in 16-byte pieces, writing up to 15 bytes past the end (into the slack);
// `from` may overlap `to` only from 16 bytes back or further.
inline void copy_pieces(unsigned char* to, const unsigned char* from, std::size_t count) {
  for (std::size_t i = 0; i < count; i += 16) std::memcpy(to + i, from + i, 16);
}

// A match: `length` bytes from `offset` back. Overlapping copies repeat the last `offset` bytes.
inline void copy_match(unsigned char* to, std::size_t offset, std::size_t length) {
  const unsigned char* from = to - offset;
  if (offset >= 16) {
    copy_pieces(to, from, length);
  } else if (offset >= 8) {
    for (std::size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);  // each piece is written already
  } else {
    // A short pattern: write its first repeats byte by byte, then copy from a whole number of
    // patterns back, which is at least 8 bytes away.
    const std::size_t period = offset * ((8 + offset - 1) / offset);
    std::size_t i = 0;
    for (; i < length && i < period; ++i) to[i] = from[i];
    for (; i < length; i += 8) std::memcpy(to + i, to + i - period, 8);
  }
}

// One compressed block into `out` (sized for the whole frame plus the slack) from `produced` on;
// `limit` is where this block's output must end at the latest, `window` how far back its matches
// may reach.
std::expected<std::size_t, std::string_view> decode_block(const unsigned char* in, std::size_t size, unsigned char* out,
                                                          std::size_t produced, std::size_t limit, std::size_t window) {
  std::size_t p = 0;
  while (true) {
    if (p >= size) return std::unexpected(kTruncated);
    const unsigned token = in[p++];
    // The common case: a few literals and a short match, with room all round. One 16-byte piece
    // takes the literals; the checks are the same as below, only the copies are wider.
    if ((token >> 4) < 15 && (token & 15) < 15 && size - p >= 16 + 2 && limit - produced >= 14 + 18) [[likely]] {
      const std::size_t literals = token >> 4;
      std::memcpy(out + produced, in + p, 16);
      produced += literals;
      p += literals;  // at least 4 input bytes are left: a match follows
      const std::size_t offset = static_cast<std::size_t>(in[p]) | static_cast<std::size_t>(in[p + 1]) << 8;
      p += 2;
      const std::size_t length = (token & 15) + 4;
      if (offset == 0 || offset > produced - window) return std::unexpected(kMatchRange);
      copy_match(out + produced, offset, length);
      produced += length;
      continue;
    }
    std::size_t literals = token >> 4;
    if (literals == 15 && !add_continuation(in, size, p, literals)) return std::unexpected(kTruncated);
    if (size - p < literals) return std::unexpected(kTruncated);
    if (limit - produced < literals) return std::unexpected(kTooLong);
    if (size - p >= literals + 16) {
      copy_pieces(out + produced, in + p, literals);  // the input has room for the last piece too
    } else {
      std::memcpy(out + produced, in + p, literals);
    }
    produced += literals;
    p += literals;
    if (p == size) return produced;  // a block ends with its last literals

    if (size - p < 2) return std::unexpected(kTruncated);
    const std::size_t offset = static_cast<std::size_t>(in[p]) | static_cast<std::size_t>(in[p + 1]) << 8;
    p += 2;
    std::size_t length = token & 15;
    if (length == 15 && !add_continuation(in, size, p, length)) return std::unexpected(kTruncated);
    length += 4;
    if (offset == 0 || offset > produced - window || limit - produced < length) return std::unexpected(kMatchRange);
    copy_match(out + produced, offset, length);
    produced += length;
  }
}

}  // namespace

std::expected<std::string, std::string> decode_lz4_frame(std::string_view frame, std::uint64_t expected_size) {
  const auto* in = reinterpret_cast<const unsigned char*>(frame.data());
  const std::size_t size = frame.size();
  const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (size < 6) return fail(kTruncated);
  const unsigned flags = in[4];
  const unsigned block_descriptor = in[5];
  if (le32(in) != kMagic || (flags & 0xC3) != 0x40 || (block_descriptor & 0x8F) != 0) {
    return fail("Unsupported LZ4 frame header");
  }
  const unsigned block_code = (block_descriptor >> 4) & 7;
  if (block_code < 4) return fail("Invalid LZ4 block size");
  const std::size_t block_max = std::size_t{1} << (8 + 2 * block_code);
  const bool independent = (flags & 0x20) != 0;
  const bool block_checksums = (flags & 0x10) != 0;
  const bool content_size = (flags & 0x08) != 0;
  const bool content_checksum = (flags & 0x04) != 0;

  std::size_t p = 6;
  if (content_size) {
    if (size < 14) return fail(kTruncated);
    if (le64(in + 6) != expected_size) return fail("LZ4 content size disagrees with BSA member size");
    p = 14;
  }
  if (size - p < 5) return fail(kTruncated);
  ++p;  // the header checksum, not verified

  // The expected size is the caller's, already bounded; the frame can only fill it.
  if (expected_size > frame.max_size()) return fail(kTooLong);
  const auto wanted = static_cast<std::size_t>(expected_size);
  // The output is filled in as the blocks arrive: a short frame that claims a large size only
  // reserves address space (the system gives pages on first touch), and growing never copies.
  std::string output;
  output.reserve(wanted + kSlack);
  unsigned char* out = nullptr;
  std::size_t produced = 0;
  while (true) {
    if (size - p < 4) return fail(kTruncated);
    const std::uint32_t word = le32(in + p);
    p += 4;
    if (word == 0) break;
    const std::size_t length = word & 0x7FFFFFFFu;
    if (length < 1 || length > block_max) return fail("Invalid LZ4 block length");
    if (size - p < length) return fail(kTruncated);
    const std::size_t limit = std::min<std::size_t>(wanted, produced + block_max);
    if (output.size() < limit + kSlack) {
      output.resize(limit + kSlack);
      out = reinterpret_cast<unsigned char*>(output.data());
    }
    if ((word & 0x80000000u) != 0) {
      if (limit - produced < length) return fail(kTooLong);
      std::memcpy(out + produced, in + p, length);
      produced += length;
    } else {
      auto decoded = decode_block(in + p, length, out, produced, limit, independent ? produced : 0);
      if (!decoded) return fail(decoded.error());
      produced = *decoded;
    }
    p += length;
    if (block_checksums) {
      if (size - p < 4) return fail(kTruncated);
      p += 4;
    }
  }
  if (content_checksum) {
    if (size - p < 4) return fail(kTruncated);
    p += 4;
  }
  if (p != size || produced != wanted) return fail("LZ4 frame does not match BSA member size");
  output.resize(wanted);
  return output;
}

}  // namespace morvik
