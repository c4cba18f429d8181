/*
 * Builds small BSA archives in a temporary folder, runs build_mesh_patches over tables of models
 * and compares the resulting entries or the error text. A model's member is read from its archive
 * and checked against source_sha256, then the edits are applied and the result is checked against
 * sha256. The faulty tables each break one of these stages, so the message shows which check
 * stopped the build.
 */
#include "install/mesh_patches.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "common/sha256.hpp"
#include "support/bsa_builder.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

const std::string kModel = "NIF header v20 ... flags=0x01 ... end";
const std::string kFixed = "NIF header v20 ... flags=0x7f ... end";

// The source hash and size come from kModel, so a test states only the expected result. One size
// serves both texts because an edit keeps the length: kModel and kFixed are 37 bytes each.
MeshModel model(std::string member, std::string to, std::vector<MeshEdit> edits, const std::string& result) {
  return MeshModel{.member = std::move(member),
                   .to = std::move(to),
                   .sha256 = sha256_hex(result),
                   .source_sha256 = sha256_hex(kModel),
                   .size = kModel.size(),
                   .edits = std::move(edits)};
}

// Offsets count bytes from zero: in kModel "0x" stands at 25 and 26, so 27 and 28 hold the two
// digits to replace.
const MeshEdit kEdit{.offset = 27, .before = {'0', '1'}, .after = {'7', 'f'}};  // "0x01" becomes "0x7f"

class MeshPatches : public ::testing::Test {
 protected:
  MeshPatches() {
    // The base game's archive in Data, and a pack mod's own archive in its MO2 folder (the mod name without ":").
    test::write_file(game / "Data" / "Skyrim - Meshes0.bsa",
                     test::build_bsa({{"meshes\\armor", "plate.nif", kModel}, {"meshes\\armor", "other.nif", "x"}},
                                     {.version = 105, .compressed_by_default = true}));
    test::write_file(mods / "Demo Armors" / "DemoArmors.bsa", test::build_bsa({{"meshes\\demo", "boots.nif", kModel}}));
  }
  // Members are initialised in this order, and game and mods are built from dir, so dir has to
  // stay first.
  test::TempDir dir;
  const fs::path game = dir / "Game";
  const fs::path mods = dir / "mods";
};

TEST_F(MeshPatches, ModelsAreReadCheckedEditedAndCheckedAgain) {
  // Names here differ in case from those on disk, and slashes stand where the archive has
  // backslashes; the lookup must match them all the same.
  const std::vector<MeshArchive> table = {
      {.bsa = "skyrim - meshes0.bsa", .mod_name = std::nullopt,
       .models = {model("Meshes/Armor/Plate.nif", "meshes/armor/plate.nif", {kEdit}, kFixed),
                  model("meshes/armor/plate.nif", "meshes/armor/plate_copy.nif", {}, kModel)}},
      {.bsa = "DemoArmors.bsa", .mod_name = "Demo: Armors", .models = {model("meshes/demo/boots.nif", "meshes/demo/boots.nif", {kEdit}, kFixed)}},
  };
  // The same member twice in one group is refused by the reader: the no-edit copy reads it from a group of its own.
  std::vector<MeshArchive> split = table;
  // The groups end up as plate, plate copy and boots, which is the order of the three entries
  // checked below.
  split.insert(split.begin() + 1, MeshArchive{.bsa = table[0].bsa, .mod_name = std::nullopt, .models = {table[0].models[1]}});
  split[0].models.pop_back();
  const auto built = build_mesh_patches(game, mods, split);
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[0]["to"], "meshes/armor/plate.nif");
  EXPECT_EQ((*built)[0]["inline"], base64(kFixed));
  EXPECT_EQ((*built)[0]["size"], kModel.size());
  EXPECT_EQ((*built)[1]["inline"], base64(kModel)) << "a model without edits is copied as it is";
  EXPECT_EQ((*built)[2]["sha256"], sha256_hex(kFixed));

  // Without MO2 every archive comes from the game's Data, where the pack's is not.
  EXPECT_EQ(build_mesh_patches(game, std::nullopt, split).error().rfind("Nie można odczytać modeli z ", 0), 0u);
}

TEST_F(MeshPatches, EachFaultEndsTheBuild) {
  const auto build = [&](MeshModel m) {
    return build_mesh_patches(game, mods, {{.bsa = "Skyrim - Meshes0.bsa", .mod_name = std::nullopt, .models = {std::move(m)}}});
  };
  MeshModel already = model("meshes/armor/plate.nif", "p.nif", {kEdit}, kFixed);
  already.source_sha256 = sha256_hex(kFixed);  // the archive would have to hold the corrected copy
  EXPECT_EQ(build(already).error(), "Oryginalny model ma niezgodną wersję: meshes/armor/plate.nif");
  // UINT64_MAX plus the edit's one byte wraps to 0, which a plain comparison of the end with the
  // size would accept. Offset 40 below does not wrap; it only lies past the 37 bytes.
  EXPECT_EQ(build(model("meshes/armor/plate.nif", "p.nif", {{.offset = UINT64_MAX, .before = {'0'}, .after = {'1'}}}, kFixed))
                .error(),
            "Nieprawidłowy zakres poprawki modelu.");
  EXPECT_EQ(build(model("meshes/armor/plate.nif", "p.nif", {{.offset = 40, .before = {'0'}, .after = {'1'}}}, kFixed)).error(),
            "Zakres poprawki wykracza poza model.");
  // Offset 26 holds "x0", so the expected "99" is not there and nothing may be replaced.
  EXPECT_EQ(build(model("meshes/armor/plate.nif", "p.nif", {{.offset = 26, .before = {'9', '9'}, .after = {'7', 'f'}}}, kFixed))
                .error(),
            "Niezgodne dane poprawki modelu: p.nif");
  EXPECT_EQ(build(model("meshes/armor/plate.nif", "p.nif", {{.offset = 27, .before = {'0', '1'}, .after = {'7'}}}, kFixed))
                .error(),
            "Niezgodne dane poprawki modelu: p.nif")
      << "an edit may never change the length";
  // The edit itself fits here; only the hash of the edited model differs from the table's.
  EXPECT_EQ(build(model("meshes/armor/plate.nif", "p.nif", {kEdit}, "something else")).error(),
            "Niezgodna suma kontrolna poprawionego modelu: p.nif");
  EXPECT_EQ(build(model("meshes/armor/gone.nif", "p.nif", {}, kModel)).error(),
            "Nie można odczytać modeli z " + (game / "Data" / "Skyrim - Meshes0.bsa").string() +
                ": Missing BSA member: meshes/armor/gone.nif");
}

}  // namespace
}  // namespace morvik
