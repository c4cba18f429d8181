// The install run's small parts: client versions, the direct-mode state file, where the client's
// files are found, and the run's result.

#include "install/client_files.hpp"
#include "install/client_version.hpp"
#include "install/install_state.hpp"
#include "install/run_context.hpp"

#include <gtest/gtest.h>

#include "app/settings_keys.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(ClientVersion, NumbersCompareAsNumbersAndNeverAcrossTheSteamLine) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool newer;
  };
  for (const Case& c : {Case{"0.10.0-v5.10", "0.10.0-v5.7", true}, Case{"0.10.0", "0.10.0-v5.9", true},
                        Case{"0.10.0-v5.9", "0.10.0", false}, Case{"0.10.1", "0.10.0", true},
                        Case{"+1.0.0", "0.99.99", true}, Case{"1.0.0-steam17104", "0.9.0", false},
                        Case{"1.0.0", "0.9.0-steam17104", false}, Case{"1.0.1-v5.2-steam17104", "1.0.1-v5.1-steam17104", true},
                        Case{"2.0", "1.0.0", false}, Case{"2.0.0.0", "1.0.0", false}, Case{"2.0.0-v5.", "1.0.0", false},
                        Case{"18446744073709551616.0.0", "1.0.0", false}, Case{"18446744073709551615.0.0", "1.0.0", true},
                        Case{"1.0.0", "", false}, Case{"1.0.x", "1.0.0", false}}) {
    EXPECT_EQ(is_newer_version(c.candidate, c.installed), c.newer) << c.candidate << " over " << c.installed;
  }
  EXPECT_FALSE(parse_client_version("1-steam17104"));
}

TEST(InstallState, TheRecordRoundTripsAndDamageReadsAsEmpty) {
  test::TempDir dir;
  EXPECT_EQ(read_install_state(dir.path()), (json{{"mods", json::object()}}));
  test::write_file(dir / "morvik-kveld-installed.json", "{\"mods\": [");
  EXPECT_EQ(read_install_state(dir.path()), (json{{"mods", json::object()}}));
  test::write_file(dir / "morvik-kveld-installed.json", R"({"mods": 5, "note": "x"})");
  EXPECT_EQ(read_install_state(dir.path()), (json{{"mods", json::object()}}));

  const json plan_mod = {{"hash", 7}, {"files", json::array({{{"to", "meshes/a.nif"}}, {{"to", "b.esp"}}})}};
  json state = {{"mods", {{"Demo Armors", install_state_entry(plan_mod)}}}, {"kept", true}};
  ASSERT_TRUE(write_install_state(dir.path(), state).has_value());
  EXPECT_EQ(read_install_state(dir.path()), state);
  EXPECT_EQ(state["mods"]["Demo Armors"], (json{{"hash", ""}, {"files", {"meshes/a.nif", "b.esp"}}}));
  EXPECT_NE(test::read_file(dir / "morvik-kveld-installed.json").find("\n  \"kept\": true"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "morvik-kveld-installed.json.tmp"));
}

TEST(ClientFiles, FoundInDataOrAnyModFolderWithTheRightPreloader) {
  test::TempDir dir;
  const fs::path game = dir / "Game";
  const fs::path mods = dir / "MorvikRP" / "mods";
  test::write_file(game / "Data" / "Platform" / "Plugins" / "skymp5-client.js", "js");
  EXPECT_FALSE(client_files_present(game, true, std::nullopt, mods).present);

  // The DLLs in a mod folder the profile has switched off still count in MO2 mode, not without it.
  test::write_file(mods / "Client (disabled)" / "SKSE" / "Plugins" / "SkyrimPlatform.dll", "dll");
  test::write_file(mods / "Client (disabled)" / "SKSE" / "Plugins" / "mpclientplugin.dll", "dll");
  auto check = client_files_present(game, true, std::nullopt, mods);
  EXPECT_FALSE(check.present);
  EXPECT_EQ(check.message, "The Engine Fixes preloader dll is missing from the game folder; press PLAY (it will show UPDATE) to restore it.");
  test::write_file(game / "winhttp.dll", "preloader");
  EXPECT_TRUE(client_files_present(game, true, std::nullopt, mods).present);
  EXPECT_FALSE(client_files_present(game, false, std::nullopt, mods).present);

  check = client_files_present(game, true, std::string("steam-1.7.104"), mods);
  EXPECT_EQ(check.message, "Brakuje pliku SKSE/Plugins/EngineFixes.dll. Zaktualizuj listę modów w launcherze.");
  test::write_file(mods / "Engine Fixes" / "SKSE" / "Plugins" / "EngineFixes.dll", "dll");
  EXPECT_TRUE(client_files_present(game, true, std::string("steam-1.7.104"), mods).present);
}

TEST(FolderIndex, FindsFilesAsTheCaseIgnoringResolverDoes) {
  MORVIK_SKIP_ON_WINDOWS("makes a symbolic link, which std::filesystem cannot make on Windows");
  test::TempDir dir;
  test::write_file(dir / "Data" / "Żubr.esp", "plugin");
  test::write_file(dir / "Data" / "SKSE" / "Plugins" / "EngineFixes.dll", "dll");
  test::write_file(dir / "data" / "Only Lower.esp", "twin");  // a case twin of Data
  fs::create_directory_symlink(dir / "nowhere", dir / "Data" / "Broken.esp");
  FolderIndex index(dir.path());
  const std::pair<const char*, bool> cases[] = {
      {"DATA/żubr.ESP", true},          {"DATA\\skse\\plugins\\enginefixes.dll", true},
      {"./Data//SKSE/Plugins/EngineFixes.dll", true}, {"data/Only Lower.esp", true},
      {"Data/Only Lower.esp", false},   {"Data/Broken.esp", false},
      {"Data/SKSE/../Żubr.esp", false}, {"", false},
      {"Data/Żubr.esp/x", false},       {"Data/Missing.esp", false},
  };
  for (const auto& [relative, found] : cases) EXPECT_EQ(index.contains(relative), found) << relative;
}

TEST(InstallResult, MembersOnlyWhereTheyBelong) {
  InstallResult deferred;
  deferred.error = "Błąd";
  deferred.deferred = true;
  EXPECT_EQ(install_result_json(deferred), (json{{"success", false}, {"error", "Błąd"}, {"deferred", true}}));
  InstallResult done;
  done.success = true;
  EXPECT_EQ(install_result_json(done)["warning"], nullptr);
  done.up_to_date = true;
  done.mods_total = 4;
  done.warnings = {"a", "b"};
  EXPECT_EQ(install_result_json(done), (json{{"success", true}, {"upToDate", true}, {"modsTotal", 4}, {"warning", "a | b"}}));
}

}  // namespace
}  // namespace morvik
