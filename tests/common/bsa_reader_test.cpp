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
    return got ? "<read>" : got.error();
  }

  test::TempDir dir;
  const fs::path file = dir / "Meshes.bsa";
  const std::vector<BsaMember> members = {
      {"meshes\\armor\\plate", "cuirass.nif", std::string(5000, 'x') + "plate"},
      {"meshes\\armor\\plate", "raw.nif", "stored as it is", true},
      {"textures", "sky.dds", "sky"},
  };
};

TEST_F(BsaReader, FindsMembersWithoutRegardToCaseOrSeparatorsInBothVersions) {
  const std::vector<std::string> asked = {"Textures/SKY.dds", "MESHES/Armor/Plate/Cuirass.NIF", "meshes\\armor\\plate\\raw.nif"};
  const std::vector<std::string> expected = {"sky", std::string(5000, 'x') + "plate", "stored as it is"};
  EXPECT_EQ(read(test::build_bsa(members, {.version = 105, .compressed_by_default = true}), asked).value(), expected);
  EXPECT_EQ(read(test::build_bsa(members, {.version = 105, .names_in_data = true}), asked).value(), expected);
  // Version 104: stored members are read; a compressed one would need zlib.
  EXPECT_EQ(read(test::build_bsa(members, {.version = 104}), {"textures/sky.dds"}).value(), std::vector<std::string>{"sky"});
  EXPECT_EQ(error(test::build_bsa(members, {.version = 104, .compressed_by_default = true}), {"textures/sky.dds"}),
            "Compressed BSA v104 uses unsupported zlib");
  EXPECT_EQ(read(test::build_bsa(members), {}).value(), std::vector<std::string>{});
}

TEST_F(BsaReader, RequestsMustBePlainUniqueRelativeNames) {
  const std::string archive = test::build_bsa(members);
  for (const char* bad : {"meshes/../sky.dds", "./sky.dds", "/textures/sky.dds", "textures/", "textures//sky.dds", "c:sky.dds", ""}) {
    EXPECT_EQ(error(archive, {bad}), "Invalid relative BSA member name") << bad;
  }
  EXPECT_EQ(error(archive, {std::string(513, 'a')}), "Invalid relative BSA member name");
  EXPECT_EQ(error(archive, {"Textures/Sky.dds", "textures\\sky.DDS"}), "Duplicate requested BSA member name");
  EXPECT_EQ(error(archive, std::vector<std::string>(129, "x")), "Too many requested BSA members");
  EXPECT_EQ(error(archive, {"textures/moon.dds"}), "Missing BSA member: textures/moon.dds");
}

TEST_F(BsaReader, DamagedArchivesAreRefusedWithTheirFault) {
  const std::string good = test::build_bsa(members, {.version = 105, .compressed_by_default = true});
  const auto patched = [&](std::size_t at, std::uint32_t value) {
    std::string bytes = good;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  const std::vector<std::string> asked = {"textures/sky.dds"};
  EXPECT_EQ(error(test::build_bsa(members, {.clear_flags = 0x2}), asked), "Expected a Skyrim BSA with folder and file names");
  EXPECT_EQ(error(patched(4, 103), asked), "Expected a Skyrim BSA with folder and file names");
  EXPECT_EQ(error(patched(16, 70'000), asked), "Invalid BSA index size");
  EXPECT_EQ(error(patched(8, 20), asked), "Invalid BSA index size");
  EXPECT_EQ(error(patched(28, 1'000'000), asked), "BSA name table exceeds the archive index bounds");
  EXPECT_EQ(error(patched(20, 2), asked), "Invalid BSA file counts") << "the folders hold more files than declared";
  EXPECT_EQ(error(patched(36 + 8, 3), asked), "Invalid BSA file counts");  // the first folder claims 3 of the 3 files
  // Every cut of the archive fails cleanly, whatever part it falls in.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_NE(error(good.substr(0, cut), asked), "<read>") << cut;
  }
}

}  // namespace
}  // namespace morvik
