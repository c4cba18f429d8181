#include "game/creations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "game/creation_catalog_restore.hpp"
#include "platform/process.hpp"
#include "platform/process_runner.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

json creation(const std::string& name, const std::string& title, const std::string& accepted_bytes, std::string kind = "") {
  json file{{"name", name},
            {"title", title},
            {"to", "Data/" + name},
            {"accept", {{{"size", accepted_bytes.size()}, {"sha256", sha256_hex(accepted_bytes)}}}}};
  if (!kind.empty()) file["kind"] = kind;
  return file;
}

TEST(Creations, CheckedInPlaceThenRecordedSoAnUnchangedRunReadsNothing) {
  test::TestApp t;
  const fs::path game = t.dir() / "game";
  EXPECT_EQ(install_creations(t.app(), game, json{{"hash", 1}, {"files", json::array()}}), std::nullopt);
  EXPECT_FALSE(fs::exists(game / "creations-complete.json"));

  test::write_file(game / "Data" / "ccBGSSSE001-Fish.esm", "fish");
  // 2024-01-01 00:00:00 UTC as a Windows file time.
  fs::last_write_time(game / "Data" / "ccBGSSSE001-Fish.esm",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1))));
  const json plan{{"hash", "v1"}, {"files", {creation("ccBGSSSE001-Fish.esm", "Fishing", "fish")}}, {"searchDirs", json::array()}};
  EXPECT_EQ(install_creations(t.app(), game, plan), std::nullopt);
  EXPECT_THAT(t.sink().progress_texts(), ElementsAre("Checking Fishing (ccBGSSSE001-Fish.esm)…"));
  const json record = json::parse(test::read_file(game / "creations-complete.json"));
  EXPECT_EQ(record, (json{{"hash", "v1"},
                          {"files", {{{"name", "ccBGSSSE001-Fish.esm"}, {"size", 4},
                                      {"mtime", "SystemTime { intervals: 133485408000000000 }"},
                                      {"sha256", sha256_hex("fish")}}}}}));
  EXPECT_EQ(t.app().settings().get(settings_keys::kCreationFiles), json::array({"ccBGSSSE001-Fish.esm"}));

  // Same list, same size and time: no line, no digest.
  t.sink().clear();
  const auto hashed = t.app().state().file_digests.hash_runs();
  EXPECT_EQ(install_creations(t.app(), game, plan), std::nullopt);
  EXPECT_TRUE(t.sink().progress_texts().empty());
  EXPECT_EQ(t.app().state().file_digests.hash_runs(), hashed);
}

TEST(Creations, ACancelDuringACopyKeepsTheOldFileAndRecordsNothing) {
  test::TestApp t;
  const fs::path game = t.dir() / "game";
  test::write_file(game / "Data" / "ccBGSSSE001-Fish.esm", "old fish");
  test::write_file(game / "Data" / "KZL backup" / "ccBGSSSE001-Fish.esm", "fish");
  const json plan{{"hash", "v1"}, {"files", {creation("ccBGSSSE001-Fish.esm", "Fishing", "fish")}}};
  std::stop_source cancel;
  t.sink().on_event([&](std::string_view, const json& payload) {
    if (payload.value("file", "").starts_with("Copying")) cancel.request_stop();
  });
  EXPECT_EQ(install_creations(t.app(), game, plan, cancel.get_token()).error(), "Instalacja anulowana.");
  EXPECT_EQ(test::read_file(game / "Data" / "ccBGSSSE001-Fish.esm"), "old fish");
  EXPECT_FALSE(fs::exists(game / "creations-complete.json"));
  for (const auto& entry : fs::directory_iterator(game / "Data")) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("morvik"))) << "no half copy";
  }
}

TEST(Creations, FilesComeBackFromParkingAndOtherLaunchersFolders) {
  test::TestApp t;
  const fs::path game = t.dir() / "game";
  test::write_file(game / "Data" / "ccBGSSSE001-Fish.esm", "old fish");
  test::write_file(game / "Data" / "KZL backup" / "ccBGSSSE001-Fish.esm", "fish");
  test::write_file(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl", "survival");
  const fs::path lantern = game / "Disabled Mods" / "old" / "ccDEMSSE001-Lantern.esl";
  test::write_file(lantern, "lantern 1.0");
  const json plan{{"hash", "v1"},
                  {"files", {creation("ccBGSSSE001-Fish.esm", "Fishing", "fish"),
                             creation("ccQDRSSE001-SurvivalMode.esl", "Survival Mode", "survival"),
                             creation("ccDEMSSE001-Lantern.esl", "Lantern", "lantern 2.0", "archive")}}};

  const auto warning = install_creations(t.app(), game, plan);
  ASSERT_TRUE(warning.has_value()) << warning.error();
  EXPECT_EQ(*warning, "Creation Club: ccDEMSSE001-Lantern.esl at " + lantern.string() + " differs from the server copy (sha256 " +
                          sha256_hex("lantern 1.0") + ") and was used anyway");
  EXPECT_EQ(test::read_file(game / "Data" / "ccBGSSSE001-Fish.esm"), "fish");
  EXPECT_EQ(test::read_file(game / "Data" / "ccQDRSSE001-SurvivalMode.esl"), "survival");
  EXPECT_FALSE(fs::exists(game / "disabled CC mods" / "ccQDRSSE001-SurvivalMode.esl")) << "moved, not copied";
  EXPECT_EQ(test::read_file(game / "Data" / "ccDEMSSE001-Lantern.esl"), "lantern 1.0");
  EXPECT_FALSE(fs::exists(game / "Data" / "ccBGSSSE001-Fish.esm.morvik-kveld-tmp"));
  const fs::path fish = game / "Data" / "KZL backup" / "ccBGSSSE001-Fish.esm";
  EXPECT_THAT(t.sink().progress_texts(),
              ElementsAre("Checking Fishing (ccBGSSSE001-Fish.esm)…", "Looking for Fishing (ccBGSSSE001-Fish.esm) in your Skyrim install…",
                          "Copying Fishing (ccBGSSSE001-Fish.esm) from " + fish.string() + "…",
                          "Looking for Survival Mode (ccQDRSSE001-SurvivalMode.esl) in your Skyrim install…",
                          "Looking for Lantern (ccDEMSSE001-Lantern.esl) in your Skyrim install…",
                          "Copying Lantern (ccDEMSSE001-Lantern.esl) from " + lantern.string() + "…"));

  // The isolated copy looks in the player's own installation, where the server's search folders say.
  const fs::path base = t.dir() / "MorvikRP";
  const fs::path own = t.dir() / "Skyrim";
  t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), base.string()},
                               {std::string(settings_keys::kIsolatedGame), true},
                               {std::string(settings_keys::kSkyrimPath), own.string()}});
  test::write_file(own / "Data" / "ccBGSSSE001-Fish.esm", "fish");
  json copy_plan = plan;
  copy_plan["files"] = {creation("ccBGSSSE001-Fish.esm", "Fishing", "fish")};
  copy_plan["searchDirs"] = {"Data"};
  EXPECT_EQ(install_creations(t.app(), base / "skyrim", copy_plan), std::nullopt);
  EXPECT_EQ(test::read_file(base / "skyrim" / "Data" / "ccBGSSSE001-Fish.esm"), "fish");
}

TEST(Creations, MissingFilesFailGroupedByCreationAndNothingIsRecorded) {
  test::TestApp t;
  const fs::path game = t.dir() / "game";
  test::write_file(game / "Data" / "ccBGSSSE025-AdvDSGS.esm", "another version");
  test::write_file(t.dir() / "outside" / "ccBGSSSE025-AdvDSGS.esm", "saints");  // only reachable by climbing out
  const json plan{{"hash", "v1"},
                  {"searchDirs", {"../outside", "/etc"}},
                  {"files", {creation("ccBGSSSE025-AdvDSGS.esm", "Saints & Seducers", "saints"),
                             creation("ccBGSSSE025-AdvDSGS.bsa", "Saints & Seducers", "saints bsa"),
                             creation("ccQDRSSE001-SurvivalMode.esl", "Survival Mode", "survival")}}};
  const auto failed = install_creations(t.app(), game, plan);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "MorvikRP needs the free Creations included with Skyrim Special Edition 1.6 (no Anniversary Edition purchase "
            "needed): Saints & Seducers (ccBGSSSE025-AdvDSGS.esm, whose copy in Data is a different version, "
            "ccBGSSSE025-AdvDSGS.bsa), Survival Mode (ccQDRSSE001-SurvivalMode.esl). Not found in " +
                game.string() +
                " (no Data folder found). Verify the game files in Steam (Properties > Installed Files > Verify integrity "
                "of game files) or GOG Galaxy, or move them back from the folder another launcher put them in, then "
                "press Update again.");
  EXPECT_FALSE(fs::exists(game / "creations-complete.json"));
  EXPECT_TRUE(t.app().settings().get(settings_keys::kCreationFiles).is_null());

  json escaping = plan;
  escaping["files"] = {creation("ccBGSSSE025-AdvDSGS.esm", "Saints", "saints")};
  escaping["files"][0]["to"] = "../../escape.esm";
  EXPECT_THAT(install_creations(t.app(), game, escaping).error(), HasSubstr("Nieprawidłowy wpis Creation"));
  escaping["files"][0]["to"] = "Data/x.esm";
  escaping["files"][0]["name"] = "../x.esm";
  EXPECT_THAT(install_creations(t.app(), game, escaping).error(), HasSubstr("Nieprawidłowy wpis Creation"));
}

TEST(Creations, ParkedFilesReturnAndA17ContentCatalogIsMovedAside) {
  test::TestApp t;
  const fs::path game = t.dir() / "game";
  const fs::path parked = game / "disabled CC mods";
  test::write_file(parked / "ccBGSSSE001-Fish.esm", "fish");
  test::write_file(parked / "ccQDRSSE001-SurvivalMode.esl", "parked survival");
  test::write_file(game / "Data" / "ccqdrsse001-survivalmode.esl", "survival in Data");
  test::write_file(parked / "readme.txt", "not a Creation");
  ASSERT_TRUE(restore_parked_creations(game).has_value());
  EXPECT_EQ(test::read_file(game / "Data" / "ccBGSSSE001-Fish.esm"), "fish");
  EXPECT_EQ(test::read_file(parked / "ccQDRSSE001-SurvivalMode.esl"), "parked survival") << "Data has its own";
  EXPECT_TRUE(fs::exists(parked / "readme.txt"));

  const fs::path local = t.dir() / "localappdata";
  test::write_file(local / "Skyrim Special Edition" / "ContentCatalog.txt",
                   "\xEF\xBB\xBF{\"CSV1CC_abc\": {}, \"Other_x\": {}}");
  test::write_file(local / "Skyrim Special Edition GOG" / "ContentCatalog.txt", R"({"CSV1CC_12": {}, "CSV2_-3": {}, "X_y": {}})");
  quarantine_content_catalog(t.app());
  EXPECT_FALSE(fs::exists(local / "Skyrim Special Edition" / "ContentCatalog.txt"));
  EXPECT_TRUE(fs::exists(local / "Skyrim Special Edition" / "ContentCatalog.txt.morvik-kveld-bak"));
  EXPECT_TRUE(fs::exists(local / "Skyrim Special Edition GOG" / "ContentCatalog.txt")) << "written by 1.6";
}

// A Steam 1.7.104 game folder with a Creation list of its own.
fs::path steam_17104(const fs::path& game) {
  test::PeOptions options;
  options.version = std::array<std::uint16_t, 4>{1, 7, 104, 0};
  test::write_pe_image(game / "SkyrimSE.exe", options);
  test::write_file(game / "steam_api64.dll", "");
  test::write_file(game / "Skyrim.ccc", "ccBGSSSE001-Fish.esm\r\n");
  return game;
}

TEST(CreationCatalog, SessionsLeftoversAndWhatTheHelperRefuses) {
  MORVIK_SKIP_ON_WINDOWS("starts /bin/true as the helper program");
  test::TempDir dir;
  const fs::path game = steam_17104(dir / "game");
  const std::string leftover = "Skyrim.ccc.morvik-0123456789ABCDEF";
  test::write_file(game / leftover, "an older list\r\n");
  // A non-empty list stays; the leftover waits.
  ASSERT_TRUE(restore_catalog(game, "0123456789ABCDEF").has_value());
  EXPECT_TRUE(fs::exists(game / leftover));

  const fs::path folder_list = steam_17104(dir / "ccc-folder");
  fs::remove(folder_list / "Skyrim.ccc");
  fs::create_directory(folder_list / "Skyrim.ccc");
  EXPECT_EQ(begin_catalog_session(folder_list, "/bin/true").error(), "Skyrim.ccc nie jest zwykłym plikiem");
  const fs::path empty = steam_17104(dir / "empty");
  test::write_file(empty / "Skyrim.ccc", "");
  EXPECT_EQ(begin_catalog_session(empty, "/bin/true"), std::nullopt);
  // Only a 1.7.104 build hides its list: the helper would not put it back anywhere else.
  fs::create_directory(dir / "other");
  test::write_file(dir / "other" / "Skyrim.ccc", "a list");
  EXPECT_EQ(begin_catalog_session(dir / "other", "/bin/true"), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "other" / "Skyrim.ccc"), "a list");

  // The helper runs only for what a session starts.
  test::write_file(game / "Skyrim.ccc", "");
  const std::string suffix = "0123456789ABCDEF";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"game", suffix},
                                               std::vector<std::string>{game.string(), "../../x"},
                                               std::vector<std::string>{(dir / "other").string(), suffix},
                                               std::vector<std::string>{game.string()}}) {
    EXPECT_EQ(run_creation_catalog_restore(args), 0);
    EXPECT_TRUE(fs::exists(game / leftover));
  }
  // An empty list is the session's own: the leftover goes back first, then a new session starts.
  const auto session = begin_catalog_session(game, "/bin/true");
  ASSERT_TRUE(session.has_value() && session->has_value()) << (session ? "no session" : session.error());
  EXPECT_EQ(test::read_file(game / ("Skyrim.ccc.morvik-" + **session)), "an older list\r\n");
  EXPECT_EQ(test::read_file(game / "Skyrim.ccc"), "");
  EXPECT_FALSE(fs::exists(game / leftover));
}

TEST(CreationCatalog, TheHelperPutsTheListBackOnceTheGameHasEnded) {
  MORVIK_SKIP_ON_WINDOWS("runs a copy of /bin/sleep as the stand-in game");
  test::TempDir dir;
  const fs::path game = steam_17104(dir / "game");
  // A stand-in game process, named like the real one.
  fs::copy_file("/bin/sleep", dir / "SkyrimSE.exe");
  std::jthread running([&](std::stop_token stop) {
    (void)run_process({.program = dir / "SkyrimSE.exe", .args = {"60"}}, stop);
  });
  std::this_thread::sleep_for(200ms);
  const auto session = begin_catalog_session(game, MORVIK_LAUNCHER_BINARY);
  ASSERT_TRUE(session.has_value() && session->has_value());
  std::this_thread::sleep_for(3s);  // the helper sees the game
  EXPECT_EQ(test::read_file(game / "Skyrim.ccc"), "") << "kept empty while the game runs";
  running.request_stop();
  running.join();
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (fs::exists(game / ("Skyrim.ccc.morvik-" + **session)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(test::read_file(game / "Skyrim.ccc"), "ccBGSSSE001-Fish.esm\r\n");
}

}  // namespace
}  // namespace morvik
