#include "install/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "install/direct_install.hpp"
#include "install/install_state.hpp"
#include "install/mo2_mod_install.hpp"
#include "mo2/mod_folders.hpp"
#include "support/file_identity.hpp"
#include "support/mod_pack.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using PlanJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A launcher context with an MO2 instance folder and a game folder, and the staging wired to them.
class Staging : public ::testing::Test {
 protected:
  Staging() {
    fs::create_directories(game / "Data");
    run.game = game;
  }

  StageContext context() {
    return StageContext{.base = base,
                        .mods_dir = base / "mods",
                        .profile_dir = base / "profiles" / "MorvikRP",
                        .seven_zip = SevenZip{.program = test::seven_zip_program()},
                        .log = t.app().log(),
                        .settings = t.app().settings(),
                        .progress =
                            [this](const std::string& text, std::int64_t index, std::int64_t total) {
                              lines.push_back(text + " " + std::to_string(index) + "/" + std::to_string(total));
                            },
                        .staging_counter = counter.next,
                        .pause = [](std::chrono::milliseconds) {}};
  }

  // Every plan mod to install, every archive of the pack on disk, then one pass.
  void install(const test::ModPack& pack) {
    run.plan = pack.plan;
    run.install_list.clear();
    for (std::size_t i = 0; i < run.plan["mods"].size(); ++i) run.install_list.push_back(i);
    for (const auto& [id, file] : pack.archives) run.available[id] = file;
    run.failures.clear();
    const StageContext c = context();
    prepare_staging(run, c);
    install_ready_mods(run, c);
  }

  std::string log_text() { return test::read_file(t.app().log().file()); }

  test::TestApp t;
  fs::path base = t.dir() / "MorvikRP";
  fs::path game = t.dir() / "game";
  fs::path mods = base / "mods";
  StagingCounter counter;
  RunContext run;
  std::vector<std::string> lines;
};

TEST_F(Staging, ModsAreStagedAndSwappedInAndAReinstallLinksItsUnchangedFiles) {
  const auto v1 =
      test::build_mod_pack(t.dir() / "v1", {{"Armors", "shared", {{"meshes/a.nif", "armor"}, {"Armors.esp", "plugin"}}},
                                            {"Lights: Extra", "shared", {{"textures/l.dds", "light"}}},
                                            {"Sounds", "own", {{"sound/s.wav", "noise"}}}});
  install(v1);
  EXPECT_TRUE(run.failures.empty()) << run.failures.front();
  EXPECT_EQ(test::read_file(mods / "Armors" / "meshes" / "a.nif"), "armor");
  EXPECT_EQ(test::read_file(mods / "Lights Extra" / "textures" / "l.dds"), "light");  // ":" is no folder character
  EXPECT_EQ(
      test::read_file(mods / "Sounds" / "meta.ini"),
      "[General]\r\ngameName=SkyrimSE\r\nmodid=0\r\nname=Sounds\r\nrepository=Nexus\r\nmorvikKveldManaged=true\r\n"
      "morvikKveldHash=" +
          v1.plan["mods"][2]["hash"].get<std::string>() + "\r\n");
  std::vector<std::string> starts;
  std::ranges::copy_if(lines, std::back_inserter(starts),
                       [](const std::string& line) { return line.find("… 0% ") != std::string::npos; });
  EXPECT_THAT(starts, ElementsAre("Instalowanie Armors… 0% 1/3", "Instalowanie Lights: Extra… 0% 2/3",
                                  "Instalowanie Sounds… 0% 3/3"))
      << "each mod says when it starts (7-Zip's own percentages follow)";
  EXPECT_THAT(log_text(), HasSubstr("[mo2] installed Armors (2 file(s), 0 kept from the previous install)"));
  EXPECT_FALSE(fs::exists(base / ".x" / "shared")) << "an archive goes once its last mod is in";
  EXPECT_TRUE(fs::is_empty(base / ".b"));

  // Version 2 of Armors: the plugin unchanged (kept by a hard link), the mesh new. A second link
  // to the old mesh shows that nothing writes through to the old version's files.
  const auto v2 = test::build_mod_pack(
      t.dir() / "v2", {{"Armors", "shared2", {{"meshes/a.nif", "armor v2"}, {"Armors.esp", "plugin"}}}});
  PlanJson plan = v2.plan;
  auto& files = plan["mods"][0]["files"];
  for (auto& file : files) {
    if (file["to"] == "Armors.esp") file["keep"] = (mods / "Armors" / "Armors.esp").string();
  }
  // A second entry for the kept file's path (as a later mod of a merged list would give it).
  files.push_back({{"to", "armors.esp"}, {"inline", base64("patched")}, {"sha256", sha256_hex("patched")}});
  fs::create_hard_link(mods / "Armors" / "Armors.esp", t.dir() / "witness");
  const auto kept_file = test::file_identity(mods / "Armors" / "Armors.esp");
  run.plan = plan;
  run.install_list = {0};
  run.available = {{"shared2", v2.archives.at("shared2")}};
  prepare_staging(run, context());
  install_ready_mods(run, context());
  EXPECT_TRUE(run.failures.empty()) << run.failures.front();
  EXPECT_EQ(test::read_file(mods / "Armors" / "meshes" / "a.nif"), "armor v2");
  EXPECT_EQ(test::read_file(mods / "Armors" / "Armors.esp"), "patched") << "one file, whatever the letter case";
  EXPECT_EQ(test::read_file(t.dir() / "witness"), "plugin") << "the old version's file was written through its link";
  EXPECT_NE(test::file_identity(mods / "Armors" / "Armors.esp"), kept_file);
  EXPECT_FALSE(fs::exists(mods / "Armors.stale"));
  EXPECT_THAT(log_text(), HasSubstr("[mo2] installed Armors (3 file(s), 1 kept from the previous install)"));

  // A folder of the player's at the backup's name is neither put in place of the mod nor removed.
  test::write_file(mods / "Sounds.stale" / "notes.txt", "mine");
  install(v1);
  EXPECT_THAT(run.failures, ElementsAre(HasSubstr("Sounds (Folder " + (mods / "Sounds.stale").string() +
                                                  " nie pochodzi z launchera")));
  EXPECT_EQ(test::read_file(mods / "Sounds.stale" / "notes.txt"), "mine");
  EXPECT_EQ(test::read_file(mods / "Sounds" / "sound" / "s.wav"), "noise");
}

TEST_F(Staging, FilesPlacedAtOnceShareOneFolderPerPlaceAndASourceTakenTwiceIsMovedLast) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["Meshes/" + std::to_string(i) + ".nif"] = "mesh " + std::to_string(i);
  const auto pack = test::build_mod_pack(t.dir() / "p", {{"Many", "many", files}});
  PlanJson plan = pack.plan;
  for (int i = 0; i < 40; i += 2) plan["mods"][0]["files"][i]["to"] = "meshes/" + std::to_string(i) + ".nif";
  // One unpacked file placed twice, its source spelled two ways (Windows finds both).
  PlanJson twice = plan["mods"][0]["files"][0];
  twice["to"] = "copy/0.nif";
  twice["from"] = "many/MESHES/0.nif";
  plan["mods"][0]["files"].push_back(twice);
  install(test::ModPack{plan, pack.archives});
  ASSERT_TRUE(run.failures.empty()) << run.failures.front();
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(mods / "Many")) folders.push_back(entry.path().filename().string());
  std::ranges::sort(folders);
  EXPECT_THAT(folders, ElementsAre("copy", "meshes", "meta.ini")) << "one folder, spelled as the first file spells it";
  EXPECT_EQ(test::read_file(mods / "Many" / "copy" / "0.nif"), "mesh 0");
  EXPECT_EQ(test::read_file(mods / "Many" / "meshes" / "0.nif"), "mesh 0");
  EXPECT_EQ(test::read_file(mods / "Many" / "meshes" / "39.nif"), "mesh 39");
}

TEST_F(Staging, AModWhoseKeptFilesAreAllItNeedsIsLinkedInWithoutAnyArchive) {
  const auto v1 = test::build_mod_pack(t.dir() / "v1", {{"Kept", "k", {{"a.esp", "a"}, {"b/c.pex", "c"}}}});
  install(v1);
  PlanJson plan = v1.plan;
  for (auto& file : plan["mods"][0]["files"]) {
    file["keep"] = (mods / "Kept" / file["to"].get<std::string>()).string();
    file.erase("archive");
  }
  plan["mods"][0]["hash"] = "new";
  const auto kept = test::file_identity(mods / "Kept" / "b" / "c.pex");
  run.plan = plan;
  run.available.clear();
  run.install_list = {0};
  prepare_staging(run, context());
  install_ready_mods(run, context());
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(test::file_identity(mods / "Kept" / "b" / "c.pex"), kept);
  EXPECT_THAT(test::read_file(mods / "Kept" / "meta.ini"), HasSubstr("morvikKveldHash=new\r\n"));
}

TEST_F(Staging, AFileThatCannotBePlacedFailsItsModAndLeavesTheInstalledVersion) {
  MORVIK_SKIP_ON_WINDOWS("links an unpacked file to /etc/hostname");
  const auto pack = test::build_mod_pack(t.dir() / "p", {{"Mod", "m", {{"a.esp", "good"}}}});
  install(pack);
  ASSERT_TRUE(run.failures.empty());
  const auto unpacked = [&] {
    fs::create_directories(base / ".x" / "m" / "Mod");
    test::write_file(base / ".x" / "m" / "Mod" / "a.esp", "good");
    fs::remove(base / ".x" / "m" / "Mod" / "link.esp");
    fs::create_symlink("/etc/hostname", base / ".x" / "m" / "Mod" / "link.esp");
  };
  const std::map<std::string, fs::path> extracted{{"m", base / ".x" / "m"}};

  struct Case {
    PlanJson file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"to", "x.esp"}, {"inline", "not base64!"}}, "x.esp: Base64: długość nie jest wielokrotnością 4 [inline]"},
      {{{"to", "x.esp"}, {"inline", "QQ=="}, {"sha256", "00"}}, "x.esp: niezgodna suma kontrolna: x.esp [inline]"},
      {{{"to", "x.esp"}, {"archive", "m"}, {"from", "Mod/a.esp"}, {"sha256", sha256_hex("good")}}, ""},
      {{{"to", "x.esp"}, {"archive", "m"}, {"from", "mod/A.ESP"}, {"sha256", sha256_hex("GOOD")}},
       "x.esp: niezgodna suma kontrolna: x.esp [archive m, from mod/A.ESP]"},
      {{{"to", "x.esp"}, {"archive", "m"}, {"from", "Mod/missing.esp"}},
       "x.esp: Nie znaleziono pliku Mod/missing.esp w archiwum m [archive m, from Mod/missing.esp]"},
      {{{"to", "x.esp"}, {"archive", "m"}, {"from", "Mod/link.esp"}},
       "x.esp: Nie znaleziono pliku Mod/link.esp w archiwum m [archive m, from Mod/link.esp]"},
      {{{"to", "x.esp"}, {"archive", "m"}, {"from", "../../../etc/hostname"}},
       "x.esp: Nie znaleziono pliku ../../../etc/hostname w archiwum m [archive m, from ../../../etc/hostname]"},
      {{{"to", "x.esp"}, {"archive", 7}, {"from", "a"}}, "x.esp: archive 7 was not extracted [archive 7, from a]"},
      {{{"to", "../escape.esp"}, {"inline", "QQ=="}}, "../escape.esp: niedozwolona ścieżka"},
      {{{"to", "x.esp"}, {"keep", (base / "nowhere").string()}, {"copyKept", true}}, "x.esp: nie udało się zachować"},
  };
  for (const auto& c : cases) {
    unpacked();
    PlanJson mod = pack.plan["mods"][0];
    mod["hash"] = "other";
    mod["files"] = PlanJson::array({c.file});
    RunContext one = run;
    one.extracted = extracted;
    const auto result = install_mod_mo2(mod, one, context());
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.file.dump();
      install(pack);  // back to the first version for the next case
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.file.dump();
    EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.file.dump();
    EXPECT_EQ(test::read_file(mods / "Mod" / "a.esp"), "good") << c.file.dump();
    EXPECT_THAT(test::read_file(mods / "Mod" / "meta.ini"), HasSubstr(pack.plan["mods"][0]["hash"].get<std::string>()));
    EXPECT_FALSE(fs::exists(t.dir() / "escape.esp"));
  }
  EXPECT_TRUE(fs::is_empty(base / ".b")) << "failed stagings are removed";

  // A failure in a pass names the mod and the others go on.
  const auto two =
      test::build_mod_pack(t.dir() / "two", {{"Bad", "b", {{"a.esp", "a"}}}, {"Good", "g", {{"g.esp", "g"}}}});
  PlanJson plan = two.plan;
  plan["mods"][0]["files"][0]["sha256"] = sha256_hex("other");
  test::ModPack broken{plan, two.archives};
  install(broken);
  EXPECT_THAT(run.failures, ElementsAre("Bad (a.esp: niezgodna suma kontrolna: a.esp [archive b, from Bad/a.esp])"));
  EXPECT_EQ(test::read_file(mods / "Good" / "g.esp"), "g");
}

TEST_F(Staging, TheClientFilesModReplacesOnlyItsScriptInPlaceWhenNothingElseChanged) {
  const std::map<std::string, std::string> files = {{"Platform/Plugins/skymp5-client.js", "client 1"},
                                                    {"SKSE/Plugins/SkyrimPlatform.dll", "platform"},
                                                    {"SKSE/Plugins/MpClientPlugin.dll", "plugin"}};
  const auto v1 = test::build_mod_pack(t.dir() / "v1", {{"Morvik Kveld Client Files", "c1", files}});
  install(v1);
  ASSERT_TRUE(run.failures.empty());
  const fs::path folder = mods / "Morvik Kveld Client Files";
  const auto platform_file = test::file_identity(folder / "SKSE/Plugins/SkyrimPlatform.dll");

  auto with_keep = [&](const test::ModPack& pack, bool keep_script) {
    PlanJson plan = pack.plan;
    for (auto& file : plan["mods"][0]["files"]) {
      if (file["to"] != "Platform/Plugins/skymp5-client.js" || keep_script)
        file["keep"] = (folder / file["to"].get<std::string>()).string();
    }
    return test::ModPack{plan, pack.archives};
  };
  auto changed = files;
  changed["Platform/Plugins/skymp5-client.js"] = "client 2";
  const auto v2 =
      with_keep(test::build_mod_pack(t.dir() / "v2", {{"Morvik Kveld Client Files", "c2", changed}}), false);
  install(v2);
  ASSERT_TRUE(run.failures.empty());
  EXPECT_EQ(test::read_file(folder / "Platform/Plugins/skymp5-client.js"), "client 2");
  EXPECT_EQ(test::file_identity(folder / "SKSE/Plugins/SkyrimPlatform.dll"), platform_file) << "the folder itself stayed";
  EXPECT_THAT(test::read_file(folder / "meta.ini"), HasSubstr(v2.plan["mods"][0]["hash"].get<std::string>()));
  EXPECT_THAT(log_text(), HasSubstr("[mo2] updated Morvik Kveld Client Files in place (1 changed, 2 verified)"));

  // An extra file in the installed folder: the whole mod is staged and swapped.
  test::write_file(folder / "extra.txt", "player's note");
  install(v2);
  EXPECT_FALSE(fs::exists(folder / "extra.txt"));
  EXPECT_THAT(log_text(),
              HasSubstr("[mo2] installed Morvik Kveld Client Files (3 file(s), 2 kept from the previous install)"));
}

TEST_F(Staging, DirectModeSetsGameFilesAsideAndRemovesWhatNoModClaimsAnyLonger) {
  test::write_file(game / "Data" / "Textures" / "sky.dds", "the game's own sky");
  const auto v1 = test::build_mod_pack(
      t.dir() / "v1", {{"Sky", "s", {{"textures/sky.dds", "mod sky"}, {"Sky.esp", "sky"}, {"shared.ini", "s"}}},
                       {"Other", "o", {{"Shared.ini", "o"}, {"old.esp", "old"}}}});
  run.mo2_mode = false;
  install(v1);
  ASSERT_TRUE(run.failures.empty()) << run.failures.front();
  EXPECT_EQ(test::read_file(game / "Data" / "Textures" / "sky.dds"), "mod sky") << "the folder's own spelling is used";
  EXPECT_EQ(test::read_file(game / kDirectBackupDir / "Data" / "textures" / "sky.dds"), "the game's own sky");
  const auto state = nlohmann::json::parse(test::read_file(game / kInstallStateFile));
  EXPECT_EQ(state["mods"]["Sky"]["files"], nlohmann::json({"Sky.esp", "shared.ini", "textures/sky.dds"}));

  // Other's new version no longer has old.esp; Sky leaves the pack: its own files go, the file it
  // shares with Other (ignoring case) stays, and the game's sky comes back.
  const auto v2 = test::build_mod_pack(t.dir() / "v2", {{"Other", "o2", {{"Shared.ini", "o2"}}}});
  install(v2);
  ASSERT_TRUE(run.failures.empty());
  EXPECT_FALSE(fs::exists(game / "Data" / "old.esp"));
  ASSERT_TRUE(finish_profile(run, context()).has_value());
  EXPECT_EQ(test::read_file(game / "Data" / "Textures" / "sky.dds"), "the game's own sky");
  EXPECT_FALSE(fs::exists(game / "Data" / "Sky.esp"));
  EXPECT_TRUE(fs::exists(game / "Data" / "Shared.ini") || fs::exists(game / "Data" / "shared.ini"));
  EXPECT_THAT(log_text(), HasSubstr("[mo2] removed dropped mod Sky from the game folder"));
  const auto after = nlohmann::json::parse(test::read_file(game / kInstallStateFile));
  EXPECT_FALSE(after["mods"].contains("Sky"));

  // A file that arrives wrong never replaces the one in place, and the game's file set aside for
  // it goes back.
  test::write_file(game / "Data" / "Interface" / "menu.swf", "the game's menu");
  const auto v3 =
      test::build_mod_pack(t.dir() / "v3", {{"Menu", "m3", {{"Interface/menu.swf", "mod menu"}, {"x.esp", "x"}}}});
  PlanJson plan = v3.plan;
  plan["mods"][0]["files"][1]["sha256"] = sha256_hex("something else");
  install(test::ModPack{plan, v3.archives});
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_THAT(run.failures[0], HasSubstr("niezgodna suma kontrolna: x.esp"));
  EXPECT_EQ(test::read_file(game / "Data" / "Interface" / "menu.swf"), "the game's menu");
  EXPECT_FALSE(fs::exists(game / "Data" / "x.esp"));
  EXPECT_FALSE(fs::exists(game / kDirectBackupDir / "Data" / "interface" / "menu.swf"));
}

// A swap a killed launcher left midway: the next start puts the old version back, or, once the
// state file names the new one, only clears up; and the half-written files of a run are swept.
TEST_F(Staging, ASwapCutShortIsUndoneOrFinishedAtTheNextStart) {
  const auto v1 = test::build_mod_pack(t.dir() / "v1", {{"Sky", "s1", {{"textures/sky.dds", "sky 1"}, {"old.esp", "old"}}}});
  run.mo2_mode = false;
  install(v1);
  ASSERT_TRUE(run.failures.empty());
  const std::string before = test::read_file(game / kInstallStateFile);
  // Cut short after the old sky went aside and the new one came in, before the state file: the new
  // plugin is still in the staging folder, old.esp already aside.
  const fs::path folder = game / std::string(kDirectStagingDir) / "7";
  test::write_file(folder / "old" / "textures" / "sky.dds", "sky 1");
  test::write_file(game / "Data" / "textures" / "sky.dds", "sky 2");
  test::write_file(folder / "new" / "new.esp", "new");
  fs::rename(game / "Data" / "old.esp", folder / "old" / "old.esp");
  test::write_file(game / "Data" / "fresh.esp", "placed");  // placed where nothing was
  const nlohmann::json record = {
      {"mod", "Sky"},
      {"hash", "h2"},
      {"folder", "7"},
      {"files", {{{"to", "textures/sky.dds"}, {"existed", true}}, {{"to", "new.esp"}, {"existed", false}},
                 {{"to", "fresh.esp"}, {"existed", false}}}},
      {"removed", {"old.esp"}}};
  test::write_file(game / std::string(kDirectSwapRecord), record.dump());
  recover_direct_swap(game, t.app().log());
  EXPECT_EQ(test::read_file(game / "Data" / "textures" / "sky.dds"), "sky 1");
  EXPECT_EQ(test::read_file(game / "Data" / "old.esp"), "old");
  EXPECT_FALSE(fs::exists(game / "Data" / "fresh.esp"));
  EXPECT_FALSE(fs::exists(game / "Data" / "new.esp"));
  EXPECT_FALSE(fs::exists(game / std::string(kDirectSwapRecord)));
  EXPECT_FALSE(fs::exists(game / std::string(kDirectStagingDir)));
  EXPECT_EQ(test::read_file(game / kInstallStateFile), before);
  EXPECT_THAT(log_text(), HasSubstr("[install] put Sky back as it was before its interrupted update"));

  // The state file names the new version already: what is in Data stays, the rest is cleared up.
  auto state = nlohmann::json::parse(before);
  state["mods"]["Sky"]["hash"] = "h2";
  test::write_file(game / kInstallStateFile, state.dump());
  test::write_file(folder / "old" / "textures" / "sky.dds", "sky 0");
  test::write_file(game / std::string(kDirectSwapRecord), record.dump());
  recover_direct_swap(game, t.app().log());
  EXPECT_EQ(test::read_file(game / "Data" / "textures" / "sky.dds"), "sky 1");
  EXPECT_FALSE(fs::exists(game / std::string(kDirectStagingDir)));
  EXPECT_THAT(log_text(), HasSubstr("[install] finished the interrupted update of Sky"));

  // Half-written files: in the game folder and the pack's Data folders, not the player's names.
  test::write_file(game / "dinput8.dll.morvik-0123456789abcdef", "part");
  test::write_file(game / "Data" / "textures" / "sky.dds.morvik-part", "part");
  test::write_file(game / "Data" / "textures" / "notes.morvik-mine.txt", "the player's");
  test::write_file(game / ".morvik-install.lock", "");
  EXPECT_EQ(sweep_left_temporaries(game, v1.plan, true), 2u);
  EXPECT_TRUE(fs::exists(game / "Data" / "textures" / "notes.morvik-mine.txt"));
  EXPECT_TRUE(fs::exists(game / ".morvik-install.lock"));
}

TEST_F(Staging, RootFilesGoIntoTheGameFolderAndAFailureIsNamed) {
  const auto pack = test::build_mod_pack(t.dir() / "r", {{"root", "r", {{"dinput8.dll", "preloader"}}}});
  run.plan = {{"mods", PlanJson::array()}, {"root", pack.plan["mods"][0]["files"]}, {"rootHash", "R1"}};
  run.root.needs_root = true;
  run.available = {{"r", pack.archives.at("r")}};
  run.server_version = "2.4.0";
  prepare_staging(run, context());
  install_root_files(run, context());
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(test::read_file(game / "dinput8.dll"), "preloader");
  ASSERT_TRUE(finish_profile(run, context()).has_value());
  EXPECT_EQ(t.app().settings().get(settings_keys::kInstalledRootHash), "R1");
  EXPECT_EQ(t.app().settings().get(settings_keys::kRootFiles), nlohmann::json({"dinput8.dll"}));
  EXPECT_EQ(t.app().settings().get(settings_keys::kFilesVersion), "2.4.0");

  run.plan["root"][0]["sha256"] = sha256_hex("other");
  prepare_staging(run, context());
  install_root_files(run, context());
  EXPECT_THAT(run.failures,
              ElementsAre(HasSubstr("pliki głównego folderu gry (dinput8.dll: niezgodna suma kontrolna")));
}

TEST_F(Staging, TheProfileListsTheOrderThenThePlayersOwnModsAndRemovesOnlyStaleManagedFolders) {
  const fs::path profile = base / "profiles" / "MorvikRP";
  const auto managed = [&](const std::string& folder, const std::string& name) {
    test::write_file(mods / folder / "meta.ini", "[General]\r\nname=" + name + "\r\nmorvikKveldManaged=true\r\n");
  };
  managed("A", "A");
  managed("B", "B");             // a plan mod the order leaves out: kept
  managed("Old", "Old");         // left the pack: removed
  managed("Renamed", "Before");  // the player renamed it: kept
  managed("A.stale", "A");       // a swap's leftover beside its mod: removed
  managed("C.stale", "C");       // the only copy of C (killed between the swap's renames): put back
  managed("Lights Extra", "Lights Extra");
  test::write_file(mods / "Mine" / "meta.ini", "[General]\r\nname=Mine\r\n");
  fs::create_directories(mods / "SKSE");
  // Kept: the player's own disabled mod. Dropped: an order entry, a folder that is gone, a managed
  // folder, a line that is no mod line.
  test::write_file(profile / "modlist.txt", "# header\r\n-Mine\r\n+A\r\n-Gone\r\n+Renamed\r\n*junk\r\n");
  run.plan = {{"mods", {{{"name", "A"}}, {{"name", "B"}}, {{"name", "C"}}, {{"name", "Lights: Extra"}}}},
              {"order", {"Gear_separator", "A", 5, "Lights: Extra", "../x", "C"}},
              {"plugins", {"*A.esp", "  *B.esp ", "# comment", "*"}},
              {"settings", "[General]\nx=1\n"}};
  ASSERT_TRUE(finish_profile(run, context()).has_value());
  EXPECT_EQ(test::read_file(profile / "modlist.txt"),
            "# This file was automatically generated by Mod Organizer.\r\n+Gear_separator\r\n+A\r\n+Lights "
            "Extra\r\n+..x\r\n+C\r\n"
            "+SKSE\r\n-Mine\r\n")
      << "MO2 finds mods by their folder names";
  EXPECT_EQ(test::read_file(profile / "plugins.txt"),
            "# This file was automatically generated by Mod Organizer.\r\n*A.esp\r\n  *B.esp \r\n# comment\r\n*\r\n");
  EXPECT_EQ(test::read_file(profile / "loadorder.txt"),
            "# This file was automatically generated by Mod Organizer.\r\nA.esp\r\nB.esp\r\n");
  EXPECT_EQ(test::read_file(profile / "settings.ini"), "[General]\r\nx=1\r\n");
  EXPECT_THAT(test::read_file(mods / "Gear_separator" / "meta.ini"), HasSubstr("name=Gear_separator\r\n"));
  for (const char* kept : {"A", "B", "C", "Renamed", "Mine", "SKSE"}) EXPECT_TRUE(fs::exists(mods / kept)) << kept;
  EXPECT_FALSE(fs::exists(mods / "C.stale"));
  for (const char* gone : {"Old", "A.stale"}) EXPECT_FALSE(fs::exists(mods / gone)) << gone;
  EXPECT_THAT(log_text(), HasSubstr("[mo2] removed stale managed mod: Old"));

  // An order without a single name removes nothing, even with SKSE to list.
  managed("Old", "Old");
  run.plan = {{"mods", PlanJson::array()}, {"order", {1, 2}}};
  ASSERT_TRUE(finish_profile(run, context()).has_value());
  EXPECT_TRUE(fs::exists(mods / "Old"));
  EXPECT_EQ(test::read_file(profile / "modlist.txt"),
            "# This file was automatically generated by Mod Organizer.\r\n+SKSE\r\n-Mine\r\n");

  // A mod list that cannot be written fails the run: the profile would not match what is installed.
  fs::remove_all(profile);
  test::write_file(profile, "a file where the profile folder should be");
  const auto failed = finish_profile(run, context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("modlist.txt"));
}

TEST(ModMeta, ValuesThatMeanSomethingInAnIniFileAreQuoted) {
  test::TempDir dir;
  test::write_file(dir / "A, B" / "meta.ini", managed_mod_meta("A, B", 3, "x\r\nmorvikKveldManaged=false"));
  const std::string text = test::read_file(dir / "A, B" / "meta.ini");
  EXPECT_THAT(text, HasSubstr("name=\"A, B\"\r\n"));
  EXPECT_THAT(text, HasSubstr("morvikKveldHash=\"x??morvikKveldManaged=false\"\r\n"));
  EXPECT_EQ(read_mod_meta(dir.path(), "A, B", "name"), "A, B");
  EXPECT_EQ(read_mod_meta(dir.path(), "A, B", "morvikKveldManaged"), "true");
}

}  // namespace
}  // namespace morvik
