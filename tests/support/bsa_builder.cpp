/*
 * Builds BSA archives and LZ4 frames in memory as test input. `build_bsa` groups the members by
 * folder, prepares each member's stored bytes, and only then writes header, folder records, file
 * records, names and data, because the records need the final sizes and offsets. The file records,
 * the name list and the data must all follow the same folder order, or a name would be paired with
 * another member's bytes.
 */
#include "support/bsa_builder.hpp"

#include <lz4frame.h>

#include <map>
#include <stdexcept>

namespace morvik::test {
namespace {

// Appends the lowest byte first, whatever the machine's own byte order: 36 becomes 24 00 00 00 in
// hex.
void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace

std::string lz4_frame(std::string_view data, const Lz4FrameOptions& options) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(options.block_size_id);
  prefs.frameInfo.blockMode = options.independent_blocks ? LZ4F_blockIndependent : LZ4F_blockLinked;
  prefs.frameInfo.blockChecksumFlag = options.block_checksums ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentChecksumFlag = options.content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  // Zero means that the size is unknown, so the frame header leaves the field out.
  prefs.frameInfo.contentSize = options.content_size ? data.size() : 0;
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  const std::size_t written = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  // liblz4 returns errors through the same size value, so it has to be tested before it is used as
  // a length.
  if (LZ4F_isError(written)) throw std::runtime_error(LZ4F_getErrorName(written));
  out.resize(written);
  return out;
}

std::string build_bsa(const std::vector<BsaMember>& members, const BsaOptions& options) {
  std::map<std::string, std::vector<const BsaMember*>> by_folder_sorted;
  std::vector<std::string> order;
  for (const auto& member : members) {
    // The map sorts its keys, so `order` records the first appearance. The check must come before
    // the next line, which creates the entry.
    if (!by_folder_sorted.contains(member.folder)) order.push_back(member.folder);
    by_folder_sorted[member.folder].push_back(&member);
  }
  const bool v104 = options.version == 104;
  const std::uint64_t record_size = v104 ? 16 : 24;
  std::uint32_t folder_names = 0;
  std::uint32_t file_names = 0;
  for (const auto& folder : order) folder_names += static_cast<std::uint32_t>(folder.size() + 1);
  for (const auto& member : members) file_names += static_cast<std::uint32_t>(member.name.size() + 1);
  // Where the member data begins. With one folder "meshes" and one file "a.nif" in version 105: 36
  // + 24 + 1 + 7 + 16 + 6 = 90.
  const std::uint64_t index_end =
      36 + order.size() * record_size + order.size() + folder_names + 16 * members.size() + file_names;

  // The members' stored bytes, in folder order.
  std::vector<std::string> stored;
  std::vector<const BsaMember*> in_order;
  for (const auto& folder : order) {
    for (const BsaMember* member : by_folder_sorted[folder]) in_order.push_back(member);
  }
  for (const BsaMember* member : in_order) {
    std::string bytes;
    if (options.names_in_data) {
      const std::string full = member->folder + "\\" + member->name;
      // The length is a single byte, so folder, backslash and name together must not exceed 255
      // characters.
      bytes.push_back(static_cast<char>(full.size()));
      bytes += full;
    }
    // The flip bit inverts the default: a flipped member of a compressed archive is stored raw.
    if (options.compressed_by_default != member->flip_compression) {
      put32(bytes, static_cast<std::uint32_t>(member->data.size()));
      bytes += v104 ? std::string("zlib data") : lz4_frame(member->data);
    } else {
      bytes += member->data;
    }
    stored.push_back(std::move(bytes));
  }

  std::uint32_t flags = 0x3;
  if (options.compressed_by_default) flags |= 0x4;
  if (options.names_in_data) flags |= 0x100;
  // Cleared last, so even the two base bits can be removed. The stored bytes above do not change
  // with it.
  flags &= ~options.clear_flags;
  std::string out = "BSA";
  out.push_back('\0');
  put32(out, options.version);
  // The header's own size: 4 bytes of magic and eight 32-bit fields.
  put32(out, 36);
  put32(out, flags);
  put32(out, static_cast<std::uint32_t>(order.size()));
  put32(out, static_cast<std::uint32_t>(members.size()));
  put32(out, folder_names);
  put32(out, file_names);
  put32(out, 0);
  for (const auto& folder : order) {
    put64(out, 0);  // the hash, which the reader does not use
    put32(out, static_cast<std::uint32_t>(by_folder_sorted[folder].size()));
    if (v104) {
      put32(out, 0);
    } else {
      put32(out, 0);
      put64(out, 0);
    }
  }
  std::uint64_t data_offset = index_end;
  // `stored` was filled in this same folder order, so one running index finds each member's bytes.
  std::size_t n = 0;
  for (const auto& folder : order) {
    // The length counts the closing NUL, so "meshes" gives 7.
    out.push_back(static_cast<char>(folder.size() + 1));
    out += folder;
    out.push_back('\0');
    for (const BsaMember* member : by_folder_sorted[folder]) {
      put64(out, 0);
      // The size includes the name and the size prefix where present, and bit 30 is free for the
      // flip mark.
      std::uint32_t size = static_cast<std::uint32_t>(stored[n].size());
      if (member->flip_compression) size |= 0x40000000u;
      put32(out, size);
      put32(out, static_cast<std::uint32_t>(data_offset));
      data_offset += stored[n].size();
      ++n;
    }
  }
  for (const BsaMember* member : in_order) {
    out += member->name;
    out.push_back('\0');
  }
  for (const auto& bytes : stored) out += bytes;
  return out;
}

}  // namespace morvik::test
