#include "install/verification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/log.hpp"
#include "common/file_digest_cache.hpp"
#include "common/sha256.hpp"
#include "game/game_folders.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string kEsp = "TES4 plugin";
const std::string kDds = "DDS";
const std::string kDll = "MZ dll";

// One mod with a plugin, a texture and an SKSE plugin, and a second one that shares its archive.
Json plan_with(bool sizes) {
  const auto file = [&](const char* to, const std::string& bytes, const char* archive) {
    Json f{{"to", to}, {"archive", archive}, {"sha256", sha256_hex(bytes)}};
    if (sizes) f["size"] = bytes.size();
    return f;
  };
  return Json{{"mods",
               {{{"name", "Demo Armors"},
                 {"hash", "h1"},
                 {"files", {file("DemoArmors.esp", kEsp, "a1"), file("textures/a.dds", kDds, "a1"),
                            file("SKSE/Plugins/x.dll", kDll, "a2")}}}}},
              {"archives", {{{"id", "a1"}, {"name", "Armors.7z"}, {"size", 3 << 20}}, {{"id", "a2"}, {"name", "Dll.7z"}}}},
              {"root", Json::array()},
              {"rootHash", "r1"}};
}

class Verification : public ::testing::Test {
 protected:
  Verification() { install_mo2(mods / "Demo Armors"); }
  void install_mo2(const fs::path& folder) {
    test::write_file(folder / "DemoArmors.esp", kEsp);
    test::write_file(folder / "textures" / "a.dds", kDds);
    test::write_file(folder / "SKSE" / "Plugins" / "x.dll", kDll);
    // MO2 rewrites meta.ini with CR LF lines and settings of its own.
    test::write_file(folder / "meta.ini", "[General]\r\nmorvikKveldHash=h1\r\ngameName=SkyrimSE\r\nnotes=\r\n");
  }
  VerifyContext context() {
    return VerifyContext{.mods_dir = mods, .base = dir / "MorvikRP", .digests = *digests, .log = log, .progress = {}};
  }
  ModCheck check(bool sizes = true) {
    run.plan = plan_with(sizes);
    if (plain_plugin) run.plan["mods"][0]["files"][0]["sha256"] = nullptr;
    if (lists_meta) run.plan["mods"][0]["files"].push_back(Json{{"to", "meta.ini"}, {"archive", "a1"}, {"size", 431}});
    return verify_mod(run.plan["mods"][0], run, context());
  }
  std::string log_text() { return test::read_file(dir / "install.log"); }

  test::TempDir dir;
  const fs::path mods = dir / "MorvikRP" / "mods";
  const fs::path unreadable = mods / "Demo Armors" / "SKSE" / "Plugins" / "x.dll";
  // A fresh cache for each case: a same-size rewrite within the file system's time step would
  // otherwise find the earlier digest.
  std::unique_ptr<FileDigestCache> fresh_digests() {
    return std::make_unique<FileDigestCache>([this](const fs::path& file) {
      return file == unreadable && unreadable_now ? std::string() : sha256_file(file).value_or("");
    });
  }
  std::unique_ptr<FileDigestCache> digests = fresh_digests();
  bool unreadable_now = false;
  bool plain_plugin = false;
  bool lists_meta = false;  // a manifest compiled from a reference MO2 install lists the mod's meta.ini
  Log log{dir / "install.log", Log::Console::none};
  RunContext run{.mo2_mode = true, .game = dir / "Game"};
};

TEST_F(Verification, Mo2ModsAreCheckedByMarkerSizeAndDigests) {
  const fs::path mod = mods / "Demo Armors";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool sizes;
    ModCheck expected;
    std::string line;  // the log line's reason, or "" for none
  };
  const Case cases[] = {
      {"as installed, meta.ini rewritten by MO2", [] {}, true, ModCheck::intact, ""},
      {"a log file written later", [&] { test::write_file(mod / "SKSE" / "Plugins" / "x.log", "crash"); }, true,
       ModCheck::intact, ""},
      {"a plugin renamed to lower case", [&] { fs::rename(mod / "DemoArmors.esp", mod / "demoarmors.esp"); }, true,
       ModCheck::intact, ""},
      {"a same-size edit of a texture goes unseen", [&] { test::write_file(mod / "textures" / "a.dds", "XYZ"); }, true,
       ModCheck::intact, ""},
      {"another marker", [&] { test::write_file(mod / "meta.ini", "[General]\r\nmorvikKveldHash=h0\r\n"); }, true,
       ModCheck::needs_install, ""},
      {"no folder", [&] { fs::remove_all(mod); }, true, ModCheck::needs_install, ""},
      {"a texture of another size", [&] { test::write_file(mod / "textures" / "a.dds", "DDS!!"); }, true,
       ModCheck::needs_install,
       "[install] Demo Armors: folder is 22 bytes, manifest expects 20 (textures/a.dds 5 bytes, not 3) - repairing"},
      {"an extra plugin, sizes unknown", [&] { test::write_file(mod / "Extra.esp", "x"); }, false, ModCheck::needs_install,
       "[install] Demo Armors: unexpected file Extra.esp - repairing"},
      {"an SKSE plugin changed", [&] { test::write_file(mod / "SKSE" / "Plugins" / "x.dll", "MZ DLL"); }, true,
       ModCheck::needs_install, "[install] Demo Armors: modified file SKSE/Plugins/x.dll - repairing"},
      {"an SKSE plugin missing, sizes unknown", [&] { fs::remove(mod / "SKSE" / "Plugins" / "x.dll"); }, false,
       ModCheck::needs_install, "[install] Demo Armors: missing file skse/plugins/x.dll - repairing"},
      {"an SKSE plugin that cannot be read", [&] { unreadable_now = true; }, true, ModCheck::needs_install,
       "[install] Demo Armors: unreadable file SKSE/Plugins/x.dll - repairing"},
      {"a plugin the plan gives no digest for", [&] { plain_plugin = true; }, true, ModCheck::intact, ""},
      {"the plan lists the mod's own meta.ini", [&] { lists_meta = true; }, true, ModCheck::intact, ""},
      {"the plan lists meta.ini and a texture grew",
       [&] {
         lists_meta = true;
         test::write_file(mod / "textures" / "a.dds", "DDS!!");
       },
       true, ModCheck::needs_install,
       "[install] Demo Armors: folder is 22 bytes, manifest expects 20 (textures/a.dds 5 bytes, not 3) - repairing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mod);
    install_mo2(mod);
    unreadable_now = false;
    plain_plugin = false;
    lists_meta = false;
    digests = fresh_digests();
    fs::remove(dir / "install.log");
    c.change();
    EXPECT_EQ(check(c.sizes), c.expected);
    if (c.line.empty()) {
      EXPECT_THAT(log_text(), Not(HasSubstr("Demo Armors")));
    } else {
      EXPECT_THAT(log_text(), HasSubstr(c.line + "\n"));
    }
  }
}

TEST_F(Verification, DirectModeFollowsTheStateFileAndDataAndSkipsIgnoredFiles) {
  run.mo2_mode = false;
  const fs::path data = run.game / "Data";
  test::write_file(data / "DemoArmors.esp", kEsp);
  test::write_file(data / "textures" / "a.dds", kDds);
  test::write_file(data / "SKSE" / "Plugins" / "x.dll", kDll);
  EXPECT_EQ(check(), ModCheck::needs_install);
  EXPECT_THAT(log_text(), HasSubstr("[install] Demo Armors: not installed at this version - installing\n"));
  test::write_file(run.game / "morvik-kveld-installed.json", R"({"mods":{"Demo Armors":{"hash":"h1","files":[]}}})");
  EXPECT_EQ(check(), ModCheck::intact);

  run.plan = plan_with(true);
  run.plan["mods"][0]["files"].push_back(Json{{"to", "SKSE/Plugins/ActorLimitFix.pdb"}, {"size", 9}});
  run.plan["mods"][0]["files"].push_back(Json{{"to", "SKSE/Plugins/gone.log"}, {"size", 9}});
  EXPECT_EQ(verify_mod(run.plan["mods"][0], run, context()), ModCheck::intact) << "never examined";

  test::write_file(data / "textures" / "a.dds", "DDS!");
  EXPECT_EQ(check(), ModCheck::needs_install);
  EXPECT_THAT(log_text(), HasSubstr("[install] Demo Armors: resized file textures/a.dds - installing\n"));
  test::write_file(data / "textures" / "a.dds", kDds);
  test::write_file(data / "SKSE" / "Plugins" / "x.dll", "MZ DLL");
  EXPECT_EQ(check(), ModCheck::needs_install);
  EXPECT_THAT(log_text(), HasSubstr("[install] Demo Armors: modified file SKSE/Plugins/x.dll - installing\n"));
}

TEST_F(Verification, UnchangedFilesAreKeptAndTheirArchivesSkipped) {
  MORVIK_SKIP_ON_WINDOWS("makes symbolic links, which std::filesystem cannot make on Windows");
  run.plan = plan_with(true);
  run.install_list = {0};
  test::write_file(mods / "Demo Armors" / "SKSE" / "Plugins" / "x.dll", "MZ DLL");  // changed: from its archive again
  std::vector<std::string> progress;
  auto c = context();
  c.progress = [&](const std::string& line) { progress.push_back(line); };
  plan_retained_files(run, c);
  const Json& files = run.plan["mods"][0]["files"];
  EXPECT_EQ(files[0]["keep"], (mods / "Demo Armors" / "DemoArmors.esp").string());
  EXPECT_TRUE(files[1].contains("keep"));
  EXPECT_FALSE(files[2].contains("keep"));
  EXPECT_FALSE(files[0].contains("copyKept"));
  EXPECT_THAT(log_text(), HasSubstr("[install] Demo Armors: keeping 2 of 3 file(s) (0 MB) unchanged on disk, 1 changed or new from a2\n"));
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "Sprawdzanie niezmienionych plików: Demo Armors… 100%");
  log_skipped_archives(run, log);
  EXPECT_THAT(log_text(), HasSubstr("[install] skipping archive Armors.7z (3 MB): every file the mods to install take from it is unchanged on disk\n"));
  EXPECT_THAT(log_text(), Not(HasSubstr("skipping archive Dll.7z")));

  // A link in the folder is never followed, and a path out of it is never joined.
  run.plan = plan_with(true);
  fs::remove(mods / "Demo Armors" / "DemoArmors.esp");
  test::write_file(dir / "outside" / "DemoArmors.esp", kEsp);
  fs::create_symlink(dir / "outside" / "DemoArmors.esp", mods / "Demo Armors" / "DemoArmors.esp");
  fs::remove_all(mods / "Demo Armors" / "textures");
  test::write_file(dir / "outside" / "textures" / "a.dds", kDds);
  fs::create_directory_symlink(dir / "outside" / "textures", mods / "Demo Armors" / "textures");
  run.plan["mods"][0]["files"][2]["to"] = "../../outside/DemoArmors.esp";
  run.plan["mods"][0]["files"][2]["sha256"] = sha256_hex(kEsp);
  run.plan["mods"][0]["files"][2]["size"] = kEsp.size();
  plan_retained_files(run, context());
  for (const auto& file : run.plan["mods"][0]["files"]) EXPECT_FALSE(file.contains("keep")) << file["to"];
}

TEST_F(Verification, ASteam17104InstanceCopiesFromTheInstallationBesideIt) {
  // MorvikRP holds the older installation; its steam-1.7.104 folder the new instance, without the mod yet.
  test::write_file(dir / "MorvikRP" / std::string(kInstanceMarker), "");
  const fs::path older = mods;
  const fs::path base = dir / "MorvikRP" / "steam-1.7.104";
  run.plan = plan_with(true);
  run.install_list = {0};
  VerifyContext c{.mods_dir = base / "mods", .base = base, .digests = *digests, .log = log, .progress = {}};
  plan_retained_files(run, c);
  const Json& file = run.plan["mods"][0]["files"][0];
  EXPECT_EQ(file["keep"], (older / "Demo Armors" / "DemoArmors.esp").string());
  EXPECT_EQ(file["copyKept"], true);

  // With force nothing is kept, and every mod is to be installed without a word.
  run.plan = plan_with(true);
  run.force = true;
  fs::remove(dir / "install.log");
  verify_mods(run, c);
  plan_retained_files(run, c);
  EXPECT_EQ(run.install_list, std::vector<std::size_t>{0});
  EXPECT_FALSE(run.plan["mods"][0]["files"][0].contains("keep"));
  EXPECT_THAT(log_text(), Not(HasSubstr("Demo Armors")));
}

TEST_F(Verification, TheRootIsRedoneWhenItsHashChangesEvenWithEveryFileInPlace) {
  run.plan = plan_with(true);
  test::write_file(run.game / "d3dx9_42.dll", kDll);
  test::write_file(run.game / "skse64_loader.exe", "loader");
  run.plan["root"] = Json::array({Json{{"to", "d3dx9_42.dll"}, {"sha256", sha256_hex(kDll)}, {"size", kDll.size()}}});
  check_root(run, context(), "r0", SkseTable{});
  EXPECT_TRUE(run.root.hash_changed);
  EXPECT_TRUE(run.root.needs_root);
  EXPECT_THAT(log_text(), HasSubstr("[install] root check: skse=true hashChanged=true filesMissing=false modified="));
}

}  // namespace
}  // namespace morvik
