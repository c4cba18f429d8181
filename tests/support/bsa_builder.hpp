#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::test {

// One member of a synthetic archive: its folder ("meshes\armor") and file name as stored.
struct BsaMember {
  std::string folder;
  std::string name;
  std::string data;
  bool flip_compression = false;  // size bit 30: the opposite of the archive's default
};

struct BsaOptions {
  std::uint32_t version = 105;
  bool compressed_by_default = false;
  bool names_in_data = false;     // archive flag bit 8: member data starts with its name
  std::uint32_t clear_flags = 0;  // archive flag bits to take away (to build refused archives)
};

// A Skyrim SE archive as the game's tools write it, with the members grouped by folder in order of
// first appearance. Compressed members of version 105 hold their size and an LZ4 frame (made with
// liblz4); those of version 104 hold placeholder bytes, as only their refusal is tested.
[[nodiscard]] std::string build_bsa(const std::vector<BsaMember>& members, const BsaOptions& options = {});

// An LZ4 frame of `data` made by liblz4 with the given frame settings.
struct Lz4FrameOptions {
  int block_size_id = 4;  // 4: 64 KiB … 7: 4 MiB
  bool independent_blocks = false;
  bool block_checksums = false;
  bool content_checksum = false;
  bool content_size = false;
};
[[nodiscard]] std::string lz4_frame(std::string_view data, const Lz4FrameOptions& options = {});

}  // namespace morvik::test
