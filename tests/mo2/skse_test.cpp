/*
 * Checks how an SKSE build is chosen, how its files in a game folder are verified, and how a
 * prepared mod folder replaces the installed one. game_of fakes an installation from a
 * SkyrimSE.exe with a version resource and a store's DLL; select_build picks the matching row of
 * the table, and skse_check compares the files on disk with what the table asks for. The swap test
 * makes three calls on the same folders, and each leans on what the one before left.
 */
#include "mo2/skse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "mo2/folder_swap.hpp"
#include "support/pe_builder.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// A game folder of a store and version: the program with its version resource and the store's mark.
fs::path game_of(const fs::path& dir, const char* store_file, std::array<std::uint16_t, 4> version) {
  test::write_pe_image(dir / "SkyrimSE.exe", test::PeOptions{.version = version});
  // The name of this file is what tells the stores apart: steam_api64.dll for Steam,
  // EOSSDK-Win64-Shipping.dll for Epic Games.
  test::write_file(dir / store_file, "store");
  return dir;
}

TEST(SkseTable, TheShippedTableKnowsWhatIsPublishedAndNothingMore) {
  const SkseTable& table = shipped_skse_table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].archive, "skse64_2_03_01.7z");
  EXPECT_TRUE(table[0].from_nexus);
  EXPECT_EQ(table[0].nexus_file, 795992u);
  EXPECT_TRUE(table[0].archive_sha256);
  EXPECT_FALSE(table[0].loader_sha256) << "not published: community data";
  EXPECT_EQ(table[1].loader_sha256, "730c2743f6871fbaeb8606c1d3b7a55feca045c3d74858a41b0c6d03cd989fbc");
  EXPECT_FALSE(table[2].archive_sha256);
  // One bad field fails the whole parse: here an archive with a path in it, next a runtime DLL
  // without the skse64_ name.
  EXPECT_FALSE(parse_skse_table(R"({"builds":[{"store":"Steam","version":"1","archive":"../x.7z","size":1,"runtimeDll":"skse64_1.dll"}]})"));
  EXPECT_FALSE(parse_skse_table(R"({"builds":[{"store":"Steam","version":"1","archive":"x.7z","size":1,"runtimeDll":"evil.dll"}]})"));
  EXPECT_FALSE(parse_skse_table(R"({"builds":[{"store":"Steam","version":"1","archive":"x.7z","size":1,"runtimeDll":"skse64_1.dll",)"
                                R"("loaderSha256":"sha256:abc"}]})"))
      << "a mistyped digest is a fault of the table, never an unknown one";
}

TEST(SkseTable, TheBuildFollowsStoreAndVersion) {
  test::TempDir dir;
  const auto steam = game_of(dir / "steam", "steam_api64.dll", {1, 6, 1170, 0});
  EXPECT_EQ(select_build(steam, shipped_skse_table()).value().runtime_dll, "skse64_1_6_1170.dll");
  const auto old = game_of(dir / "old", "steam_api64.dll", {1, 6, 640, 0});
  EXPECT_EQ(select_build(old, shipped_skse_table()).error(), "Launcher nie ma zgodnej wersji SKSE dla Skyrim Steam 1.6.640.0.");
  // The same version is accepted for Steam above, so here the store alone causes the refusal.
  const auto epic = game_of(dir / "epic", "EOSSDK-Win64-Shipping.dll", {1, 6, 1170, 0});
  EXPECT_EQ(select_build(epic, shipped_skse_table()).error(),
            "Launcher nie ma zgodnej wersji SKSE dla Skyrim Epic Games 1.6.1170.0.");
  test::write_pe_image(dir / "bare" / "SkyrimSE.exe", test::PeOptions{.version = std::nullopt});
  EXPECT_EQ(select_build(dir / "bare", shipped_skse_table()).error(), "Nie udało się odczytać wersji SkyrimSE.exe.");
}

TEST(SkseCheck, NamesTheFirstMissingChangedOrExtraFile) {
  test::TempDir dir;
  const auto game = game_of(dir / "game", "steam_api64.dll", {1, 7, 104, 0});
  // A copy, so the digests set here do not reach the shared shipped table, which the last check
  // uses unchanged.
  SkseTable table = shipped_skse_table();
  table[0].loader_sha256 = sha256_hex("loader");
  table[0].runtime_dll_sha256 = sha256_hex("runtime");
  test::write_file(game / "skse64_loader.exe", "loader");
  EXPECT_EQ(skse_check(game, table), "Brakuje pliku SKSE skse64_1_7_104.dll");
  test::write_file(game / "skse64_1_7_104.dll", "runtime");
  test::write_file(game / "skse64_readme.txt", "other extensions are not SKSE's root files");
  EXPECT_EQ(skse_check(game, table), std::nullopt);
  test::write_file(game / "skse64_1_6_1170.dll", "an older build's");
  EXPECT_EQ(skse_check(game, table), "Nadmiarowy plik SKSE skse64_1_6_1170.dll");
  fs::remove(game / "skse64_1_6_1170.dll");
  test::write_file(game / "skse64_loader.exe", "changed");
  EXPECT_EQ(skse_check(game, table), "Niezgodny plik SKSE skse64_loader.exe");
  // Row 0 of the shipped table has no loader digest, so the loader now holding "changed" still
  // passes.
  EXPECT_EQ(skse_check(game, shipped_skse_table()), std::nullopt) << "an unknown digest asks for the file only";
}

TEST(FolderSwap, TheNewFolderTakesThePlaceAndALeftoverIsSettledFirst) {
  test::TempDir dir;
  const fs::path target = dir / "mods" / "SKSE";
  const fs::path backup = dir / "mods" / ".morvik-skse-previous";
  int pauses = 0;
  // Counts the waits and returns at once, so a retry would show in the count without slowing the
  // test down.
  const SwapPause pause = [&](std::chrono::milliseconds) { ++pauses; };

  // An interrupted swap left only the backup: it comes back, then goes aside for the new folder.
  test::write_file(backup / "old.pex", "old");
  // This line marks the folder as the launcher's own. The player's folder further down has no
  // meta.ini and is refused.
  test::write_file(backup / "meta.ini", "[General]\r\nmorvikKveldManaged = true\r\n");
  test::write_file(dir / "new" / "skse.pex", "new");
  ASSERT_TRUE(swap_folder(dir / "new", target, backup, dir / "trash", pause).has_value());
  EXPECT_EQ(test::read_file(target / "skse.pex"), "new");
  EXPECT_FALSE(fs::exists(target / "old.pex"));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::is_empty(dir / "trash")) << "the old folder went through the trash";

  // A folder of the player's at the backup's name is left alone, and so is the installed one.
  test::write_file(backup / "notes.txt", "mine");
  test::write_file(dir / "newer" / "skse.pex", "newer");
  const auto refused = swap_folder(dir / "newer", target, backup, dir / "trash", pause);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("nie pochodzi z launchera"));
  EXPECT_EQ(test::read_file(backup / "notes.txt"), "mine");
  EXPECT_EQ(test::read_file(target / "skse.pex"), "new");
  // Left in place, this folder would get the next call refused before it reached the move.
  fs::remove_all(backup);

  // A move that fails puts the installed folder back and says which step failed.
  const auto failed = swap_folder(dir / "missing", target, backup, dir / "trash", pause);
  ASSERT_FALSE(failed.has_value());
  // A backward search from position 0 can match just at the start, so this tests the prefix and
  // leaves the text after the arrow open.
  EXPECT_EQ(failed.error().rfind("Przenoszenie przygotowanego moda " + (dir / "missing").string() + " → ", 0), 0u) << failed.error();
  EXPECT_EQ(test::read_file(target / "skse.pex"), "new");
  EXPECT_EQ(pauses, 0) << "a missing folder is not worth waiting for";
}

}  // namespace
}  // namespace morvik
