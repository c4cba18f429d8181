// Writes well-formed archives (for bsa_fuzz) or LZ4 frames with their claimed size (for lz4_fuzz)
// into a folder: a starting corpus that gets past the magic numbers at once.
//   make_bsa_seeds bsa|lz4 <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/bsa_builder.hpp"

namespace {

// The temporary stream closes at the end of the statement, and a file of the same name is
// replaced. Binary mode keeps newline bytes as they are.
void write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make_bsa_seeds bsa|lz4 <folder>\n", stderr);
    return 2;
  }
  const std::string kind = argv[1];
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);
  using morvik::test::BsaMember;
  // The long run of one letter gives compression something to shorten; the others are tiny, and
  // one has an empty folder name.
  const std::vector<BsaMember> members = {{"meshes\\armor", "plate.nif", std::string(300, 'p') + "plate"},
                                          {"meshes\\armor", "raw.nif", "raw", true},
                                          {"a", "b.nif", "b"},
                                          {"", "x.dds", "dds"}};
  if (kind == "bsa") {
    int n = 0;
    // Both archive versions, 104 and 105, are covered, and n numbers the files seed0.bsa to
    // seed2.bsa.
    for (const auto& options : {morvik::test::BsaOptions{.version = 105, .compressed_by_default = true},
                                morvik::test::BsaOptions{.version = 105, .names_in_data = true},
                                morvik::test::BsaOptions{.version = 104}}) {
      write(folder / ("seed" + std::to_string(n++) + ".bsa"), morvik::test::build_bsa(members, options));
    }
    return 0;
  }
  std::string data = std::string(200, 'a') + "NiTriShape" + std::string(100, 'b') + "0123456789";
  // Each round adds six letters and one to three digits. The 9000 rounds give 80010 bytes, 80330
  // with the start above, so the data needs more than one block of 65536.
  for (int i = 0; i < 9000; ++i) data += std::to_string(i * 7919 % 1000) + "abcabc";  // past one 64 KiB block
  int n = 0;
  for (const auto& options : {morvik::test::Lz4FrameOptions{},
                              morvik::test::Lz4FrameOptions{.independent_blocks = true, .block_checksums = true},
                              morvik::test::Lz4FrameOptions{.content_checksum = true, .content_size = true}}) {
    // The claimed size goes first, low byte first, as lz4_fuzz reads it: 80330 is 0x0139CA and
    // becomes CA 39 01.
    std::string seed{static_cast<char>(data.size() & 0xFF), static_cast<char>((data.size() >> 8) & 0xFF),
                     static_cast<char>(data.size() >> 16)};
    write(folder / ("seed" + std::to_string(n++) + ".lz4"), seed + morvik::test::lz4_frame(data, options));
  }
  return 0;
}
