/*
 * Builds small archives in memory, writes them to a temporary folder and reads chosen members back
 * by name. The fixture's read() passes on the answer, and error() turns the same call into plain
 * text, so good and bad input take one path. The tests go from accepted archives and spellings to
 * refused names, and then to a good archive that is damaged one field at a time or cut short.
 */
#include "common/bsa_reader.hpp"

#include <gtest/gtest.h>

#include "support/bsa_builder.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using test::BsaMember;
using test::BsaOptions;

class BsaReader : public ::testing::Test {
 protected:
  // The archive written to disk; the read's answer or its error text.
  std::expected<std::vector<std::string>, std::string> read(const std::string& bytes, const std::vector<std::string>& asked) {
    test::write_file(file, bytes);
    return read_bsa_members(file, asked);
  }
  std::string error(const std::string& bytes, const std::vector<std::string>& asked) {
    const auto got = read(bytes, asked);
    // "<read>" stands for success, so an unexpected success shows up as a mismatch with the
    // awaited message.
    return got ? "<read>" : got.error();
  }

  // Must stay above file, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  test::TempDir dir;
  const fs::path file = dir / "Meshes.bsa";
  const std::vector<BsaMember> members = {
      {"Meshes\\Armor\\Plate", "Cuirass.NIF", std::string(5000, 'x') + "plate"},  // stored in mixed case
      {"meshes\\armor\\plate", "raw.nif", "stored as it is", true},
      {"textures", "sky.dds", "sky"},
  };
};

TEST_F(BsaReader, FindsMembersWithoutRegardToCaseOrSeparatorsInBothVersions) {
  // The order differs from that of the fixture's members, which shows that the answers follow the
  // request and not the archive.
  const std::vector<std::string> asked = {"Textures/SKY.dds", "MESHES/Armor/Plate/Cuirass.NIF", "meshes\\armor\\plate\\raw.nif"};
  const std::vector<std::string> expected = {"sky", std::string(5000, 'x') + "plate", "stored as it is"};
  EXPECT_EQ(read(test::build_bsa(members, {.version = 105, .compressed_by_default = true}), asked).value(), expected);
  EXPECT_EQ(read(test::build_bsa(members, {.version = 105, .names_in_data = true}), asked).value(), expected);
  // Version 104: stored members are read; a compressed one would need zlib.
  EXPECT_EQ(read(test::build_bsa(members, {.version = 104}), {"textures/sky.dds"}).value(), std::vector<std::string>{"sky"});
  EXPECT_EQ(error(test::build_bsa(members, {.version = 104, .compressed_by_default = true}), {"textures/sky.dds"}),
            "Compressed BSA v104 uses unsupported zlib");
  // Asking for nothing is not an error and gives an empty list.
  EXPECT_EQ(read(test::build_bsa(members), {}).value(), std::vector<std::string>{});
}

TEST_F(BsaReader, RequestsMustBePlainUniqueRelativeNames) {
  const std::string archive = test::build_bsa(members);
  for (const char* bad : {"meshes/../sky.dds", "./sky.dds", "/textures/sky.dds", "textures/", "textures//sky.dds", "c:sky.dds", ""}) {
    EXPECT_EQ(error(archive, {bad}), "Invalid relative BSA member name") << bad;
  }
  EXPECT_EQ(error(archive, {std::string(513, 'a')}), "Invalid relative BSA member name");
  // The names differ in case and separator only and count as the same member, so duplicates are
  // found after both have been normalised.
  EXPECT_EQ(error(archive, {"Textures/Sky.dds", "textures\\sky.DDS"}), "Duplicate requested BSA member name");
  // The 129 names are also equal, yet the error is about their number, so the count is checked
  // before duplicates.
  EXPECT_EQ(error(archive, std::vector<std::string>(129, "x")), "Too many requested BSA members");
  EXPECT_EQ(error(archive, {"textures/moon.dds"}), "Missing BSA member: textures/moon.dds");
}

TEST_F(BsaReader, DamagedArchivesAreRefusedWithTheirFault) {
  const std::string good = test::build_bsa(members, {.version = 105, .compressed_by_default = true});
  const auto patched = [&](std::size_t at, std::uint32_t value) {
    std::string bytes = good;
    // Writes the value as four bytes, lowest first: 70'000 is 0x00011170 and becomes 70 11 01 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  const std::vector<std::string> asked = {"textures/sky.dds"};
  EXPECT_EQ(error(test::build_bsa(members, {.clear_flags = 0x2}), asked), "Expected a Skyrim BSA with folder and file names");
  EXPECT_EQ(error(patched(4, 103), asked), "Expected a Skyrim BSA with folder and file names");
  EXPECT_EQ(error(patched(16, 70'000), asked), "Invalid BSA index size");
  EXPECT_EQ(error(patched(8, 20), asked), "Invalid BSA index size");
  EXPECT_EQ(error(patched(28, 1'000'000), asked), "BSA name table exceeds the archive index bounds");
  // Offset 20 holds the number of files; 2 is one less than the fixture's three members.
  EXPECT_EQ(error(patched(20, 2), asked), "Invalid BSA file counts") << "the folders hold more files than declared";
  // 36 + 8 is the file count inside the first folder record. With 3 there and at least one more in
  // another folder, the sum is over the declared 3.
  EXPECT_EQ(error(patched(36 + 8, 3), asked), "Invalid BSA file counts");  // the first folder claims 3 of the 3 files
  // The first folder block starts after the 24-byte folder records: its length byte, then its name.
  const std::size_t block = 36 + static_cast<unsigned char>(good[16]) * 24;
  std::string bad = good;
  bad[block] = '\0';
  EXPECT_EQ(error(bad, asked), "Invalid BSA folder name length");
  bad = good;
  // The length counts the closing zero. For "textures" it is 9: the letters take block + 1 to
  // block + 8, and the zero is at block + 9.
  bad[block + static_cast<unsigned char>(good[block])] = 'x';  // the name's closing zero
  EXPECT_EQ(error(bad, asked), "Unterminated BSA folder name");
  bad = good;
  // "sky.dds" has 7 characters, so this index is the zero that ends it.
  bad[good.find("sky.dds") + 7] = 'x';  // the last name runs on
  EXPECT_EQ(error(bad, asked), "Unterminated BSA file name table");
  // A member that claims to expand past 64 MiB.
  const auto expands = test::build_bsa({{"textures", "sky.dds", "sky"}}, {.version = 105, .compressed_by_default = true});
  std::string huge = expands;
  // The sum comes to four bytes before the LZ4 frame's opening bytes: a frame at 100 gives 96. The
  // declared expanded size is stored there.
  const std::size_t data_at = huge.size() - (huge.size() - huge.find("\x04\x22\x4d\x18") + 4);
  // (64 << 20) + 1 is 67,108,865, one byte over the limit.
  for (int i = 0; i < 4; ++i) huge[data_at + i] = static_cast<char>(((64u << 20) + 1) >> (8 * i) & 0xFF);
  EXPECT_EQ(error(huge, asked), "BSA member expansion exceeds size limit");
  // Every cut of the archive fails cleanly, whatever part it falls in.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // The cuts run from an empty file to one byte short of the whole. The message depends on where
    // the cut falls, so only success is ruled out.
    EXPECT_NE(error(good.substr(0, cut), asked), "<read>") << cut;
  }
}

}  // namespace
}  // namespace morvik
