// One click installs or updates the whole pack: the install run in the demo world (the devserver
// that scripts/run starts), from a fresh data folder to the profile, then again with nothing to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "app/settings_keys.hpp"
#include "support/demo_backend.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The demo player on a fresh launcher: the demo game as their own folder, the world's tables and
// MO2 release, the server list loaded.
class DemoPipeline : public ::testing::Test {
 protected:
  DemoPipeline() : t(test::backend_at(demo.base())) {
#ifndef _WIN32  // SetUp skips the Windows run
    test::play_in_demo_world(t, demo, game);
    t.env().set("MORVIK_MASTERS_TABLE", demo.masters_table());
    t.env().set("MORVIK_MO2_ARCHIVE_URL", demo.mo2_url());
    t.env().set("MORVIK_MO2_ARCHIVE_SHA256", demo.mo2_sha256());
    EXPECT_TRUE(t.call("settings_load").has_value());
#endif
  }
  void SetUp() override { MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux); }

  // install_start, then its install:complete.
  json install(const json& args = {{"mode", "auto"}, {"opts", json::object()}}) {
    t.sink().clear();
    EXPECT_EQ(t.call("install_start", args).value(), json());
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [event, payload] : t.sink().events()) {
        if (event == "install:complete") return payload;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no install:complete";
    return json();
  }

  std::string log_text() { return test::read_file(t.app().log().file()); }

  // The pack's Nexus archive is the player's own download already (no premium account here).
  void player_downloaded_the_nexus_archive() {
    const auto lights = t.app().api_http().perform({.url = demo.base() + "/files/archives/DemoLights-2.1.7z"});
    ASSERT_TRUE(lights.has_value());
    test::write_file(t.home() / "Downloads" / "DemoLights-2.1.7z", lights->body);
    t.folders().downloads = t.home() / "Downloads";
  }

  test::DemoBackend demo;
  test::TestApp t;
  fs::path game = t.dir() / "Game";
  fs::path base = t.dir() / "MorvikRP";
};

TEST_F(DemoPipeline, OneClickInstallsThePackAndASecondFindsNothingToDo) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  player_downloaded_the_nexus_archive();

  const json first = install();
  ASSERT_EQ(first["success"], true) << first.dump() << "\n" << log_text();
  EXPECT_EQ(first["modsTotal"], 3);
  for (const char* mod : {"Demo Armors", "Demo Lights", "Morvik Kveld Client Files", "SKSE"}) {
    EXPECT_TRUE(fs::exists(base / "mods" / mod / "meta.ini")) << mod;
  }
  EXPECT_TRUE(fs::exists(game / "dinput8.dll")) << "the root files";
  EXPECT_TRUE(fs::exists(game / "skse64_loader.exe"));
  EXPECT_THAT(test::read_file(base / "profiles" / "MorvikRP" / "modlist.txt"), HasSubstr("+Demo Armors\r\n"));
  EXPECT_EQ(t.app().settings().get(settings_keys::kModpackState), "ready");
  EXPECT_EQ(t.app().settings().get(settings_keys::kFilesVersion), "2.4.0");
  EXPECT_TRUE(fs::exists(t.home() / "Downloads" / "DemoLights-2.1.7z")) << "the player's own download stays";
  EXPECT_FALSE(fs::exists(base / "downloads" / "DemoArmors-1.0.7z")) << "the launcher's own downloads go";
  const json status = t.call("install_status").value();
  EXPECT_EQ(status["modlist"], true);
  EXPECT_EQ(status["skse"], true);
  EXPECT_EQ(status["lastRun"]["result"], first);
  EXPECT_FALSE(status["lastRun"]["steps"].empty());
  EXPECT_THAT(log_text(), HasSubstr("[install] step verification: "));

  const json second = install();
  EXPECT_EQ(second, (json{{"success", true}, {"upToDate", true}, {"modsTotal", 3}, {"warning", second["warning"]}}))
      << second.dump();
  EXPECT_THAT(
      log_text(),
      ::testing::Not(HasSubstr(
          "[mo2] installed Demo Armors (2 file(s), 0 kept from the previous install)\n[mo2] installed Demo Armors")));
}

TEST_F(DemoPipeline, ASecondStartWhileOneRunsIsAnsweredBusyAndACancelEndsTheRun) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  // Without the Nexus archive the run waits for the player: the moment to press Anuluj.
  t.sink().clear();
  ASSERT_EQ(t.call("install_start", {{"mode", "auto"}, {"opts", json::object()}}).value(), json());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (t.opener().opened().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t.opener().opened().size(), 2u) << log_text();

  EXPECT_EQ(t.call("install_start", {{"mode", "modlist"}, {"opts", {{"force", true}}}}).value(), json());
  const auto events = t.sink().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (std::pair<std::string, json>{
                "install:complete",
                {{"success", false}, {"error", "An install is already running - wait for it to finish."}}}));

  EXPECT_EQ(t.call("install_cancel").value(), json());
  json completion;
  while (completion.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [event, payload] : t.sink().events()) {
      if (event == "install:complete" &&
          payload.value("error", "") != "An install is already running - wait for it to finish.") {
        completion = payload;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(completion, (json{{"success", false}, {"error", "Install cancelled."}}));
  EXPECT_EQ(t.app().settings().get(settings_keys::kModpackState), "failed");
  EXPECT_FALSE(t.app().state().install.busy());
  EXPECT_THAT(log_text(), HasSubstr("[install] ABORT: Install cancelled."));

  // A cancel with nothing running changes nothing for the next run.
  EXPECT_EQ(t.call("install_cancel").value(), json());
  EXPECT_FALSE(t.app().state().install.busy());
}

// A cancel pressed at once, before the run's first step, still ends that run; the next one is a
// fresh run and completes.
TEST_F(DemoPipeline, ACancelRightAfterTheStartEndsThatRunAndNoOther) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  player_downloaded_the_nexus_archive();
  t.sink().clear();
  ASSERT_EQ(t.call("install_start", {{"mode", "auto"}, {"opts", json::object()}}).value(), json());
  EXPECT_EQ(t.call("install_cancel").value(), json());
  json completion;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (completion.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [event, payload] : t.sink().events()) {
      if (event == "install:complete") completion = payload;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(completion, (json{{"success", false}, {"error", "Install cancelled."}}));
  const json next = install();
  EXPECT_EQ(next["success"], true) << next.dump() << "\n" << log_text();
}

TEST_F(DemoPipeline, TheAutomaticUpdateGoesOnlyWhenNothingWaitsAndModesAreReadAsTheyAre) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  // Nothing installed yet: the automatic update is not for this profile.
  const json early = install({{"mode", "auto"}, {"opts", {{"backgroundVersion", "2.4.0"}}}});
  EXPECT_EQ(early, (json{{"success", false},
                         {"error", "Profil nie jest gotowy do automatycznej aktualizacji."},
                         {"deferred", true}}));
  EXPECT_TRUE(t.app().settings().get(settings_keys::kModpackState).is_null()) << "a deferral changes nothing";

  // MO2 open: a background run waits quietly, a click is told why.
  t.add_process(4242, "ModOrganizer.exe");
  const json background = install({{"mode", "auto"}, {"opts", {{"backgroundVersion", "2.4.1"}}}});
  EXPECT_EQ(background, (json{{"success", false},
                              {"error", "Mod Organizer 2 nadal działa. Zamknij go i ponów aktualizację."},
                              {"deferred", true}}));
  const json click = install();
  EXPECT_EQ(click, (json{{"success", false},
                         {"error", "Mod Organizer 2 nadal działa. Zamknij go i ponów aktualizację."},
                         {"deferred", false}}));
  t.end_process(4242);

  // "auto" never forces; the mod list repair does.
  player_downloaded_the_nexus_archive();
  ASSERT_EQ(install({{"mode", "auto"}, {"opts", {{"force", true}}}})["success"], true) << log_text();
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Czyszczenie pamięci podręcznej")));
  t.sink().clear();
  ASSERT_EQ(install({{"mode", "modlist"}, {"opts", {{"force", true}}}})["success"], true) << log_text();
  const auto texts = t.sink().progress_texts();
  EXPECT_NE(std::ranges::find(texts, "Czyszczenie pamięci podręcznej kompilacji i rozpakowywania…"), texts.end());

  // The status the page polls.
  const json check = t.call("files_update_check").value();
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["serverVersion"], "2.4.0");
}

// A cancel pressed at the moment a long step shows its first line: the step stops (what it would
// have made is not there), the run ends with its completion event and releases the flag, and the
// next run completes.
struct CancelMoment {
  const char* step;
  const char* line;  // the progress line that starts with this
  std::function<bool(const fs::path& base, const fs::path& game, const std::string& log)> stopped;
};

void PrintTo(const CancelMoment& moment, std::ostream* out) { *out << moment.step; }

class CancelAtEachStep : public DemoPipeline, public ::testing::WithParamInterface<CancelMoment> {};

TEST_P(CancelAtEachStep, StopsTheStepReleasesTheFlagAndTheNextRunCompletes) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  player_downloaded_the_nexus_archive();
  const CancelMoment& moment = GetParam();
  std::atomic<bool> pressed{false};
  t.sink().on_event([&](std::string_view event, const json& payload) {
    if (event == "install:progress" && payload.value("file", "").starts_with(moment.line) && !pressed.exchange(true)) {
      (void)t.call("install_cancel");
    }
  });
  const json cancelled = install();
  t.sink().on_event(nullptr);
  ASSERT_TRUE(pressed) << "no line \"" << moment.line << "\"";
  EXPECT_EQ(cancelled, (json{{"success", false}, {"error", "Install cancelled."}})) << log_text();
  EXPECT_FALSE(t.app().state().install.busy());
  EXPECT_EQ(t.app().settings().get(settings_keys::kModpackState), "failed");
  EXPECT_TRUE(moment.stopped(base, game, log_text())) << log_text();
  EXPECT_THAT(log_text(), HasSubstr("[install] run over after step "));

  const json next = install();
  EXPECT_EQ(next["success"], true) << next.dump() << "\n" << log_text();
  EXPECT_EQ(t.app().settings().get(settings_keys::kModpackState), "ready");
}

INSTANTIATE_TEST_SUITE_P(DemoPipeline, CancelAtEachStep,
                         ::testing::Values(CancelMoment{"Mo2Download", "Pobieranie Mod Organizer 2",
                                                        [](const fs::path& base, const fs::path&, const std::string&) {
                                                          return !fs::exists(base / "ModOrganizer.exe");
                                                        }},
                                           CancelMoment{"Creations", "Checking Demo Lantern",
                                                        [](const fs::path&, const fs::path&, const std::string& log) {
                                                          return log.find("[masters] cleaned") == std::string::npos;
                                                        }},
                                           CancelMoment{"Masters", "Cleaning masters… 0%",
                                                        [](const fs::path&, const fs::path&, const std::string& log) {
                                                          return log.find("[masters] cleaned Dawnguard.esm") ==
                                                                 std::string::npos;
                                                        }},
                                           CancelMoment{"ArchiveCheck", "Sprawdzanie pobranych archiwów",
                                                        [](const fs::path& base, const fs::path&, const std::string&) {
                                                          return !fs::exists(base / "mods" / "Demo Lights");
                                                        }},
                                           CancelMoment{"ArchiveDownload", "Pobieranie DemoArmors",
                     [](const fs::path& base, const fs::path& game, const std::string&) {
                       // SKSE's archive, fetched meanwhile, stops with the run.
                       return !fs::exists(base / "mods" / "Demo Armors") && !fs::exists(game / "skse64_loader.exe");
                     }},
        CancelMoment{"Extraction", "Instalowanie Demo Armors",
                                                        [](const fs::path& base, const fs::path&, const std::string&) {
                                                          return !fs::exists(base / "mods" / "Demo Armors");
                                                        }},
                                           CancelMoment{"Skse", "Instalowanie SKSE",
                                                        [](const fs::path&, const fs::path& game, const std::string&) {
                                                          return !fs::exists(game / "skse64_loader.exe");
                                                        }}),
                         [](const ::testing::TestParamInfo<CancelMoment>& info) {
                           return std::string(info.param.step);
                         });

// The launcher's own game copy stops at a cancel too, and is never taken for a complete one; a file
// a crash left shorter than its source (the copy is not flushed before its marker) is copied again
// by the next install.
TEST_F(DemoPipeline, AGameCopyCutShortIsNeverTakenForAComplete) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  std::atomic<bool> pressed{false};
  t.sink().on_event([&](std::string_view event, const json& payload) {
    if (event == "isolated:progress" && payload.get<std::string>().starts_with("Copying vanilla game files") &&
        !pressed.exchange(true)) {
      (void)t.call("install_cancel");
    }
  });
  const json args = {{"baseDir", (t.dir() / "Copy").string()}, {"opts", json::object()}};
  const json cancelled = t.call("game_create_isolated", args).value();
  t.sink().on_event(nullptr);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(cancelled, (json{{"success", false}, {"error", "Kopiowanie gry przerwane."}}));
  EXPECT_FALSE(fs::exists(t.dir() / "Copy" / "MorvikRP" / "skyrim" / "vanilla-copy-complete.json"));
  EXPECT_FALSE(t.app().state().install.busy());

  const json made = t.call("game_create_isolated", args).value();
  ASSERT_EQ(made["success"], true) << made.dump() << "\n" << log_text();
  const fs::path copy = fs::path(made.value("dir", "")) / "skyrim";
  EXPECT_TRUE(fs::exists(copy / "vanilla-copy-complete.json"));

  const fs::path cut = copy / "Data" / "Skyrim - Interface.bsa";
  ASSERT_GT(fs::file_size(game / "Data" / "Skyrim - Interface.bsa"), 100u);
  fs::resize_file(cut, 100);
  player_downloaded_the_nexus_archive();
  const json installed = install();
  EXPECT_EQ(installed["success"], true) << installed.dump() << "\n" << log_text();
  EXPECT_THAT(log_text(), HasSubstr("[integrity] repairing 1 vanilla file(s): Data/Skyrim - Interface.bsa"));
  EXPECT_EQ(test::read_file(cut), test::read_file(game / "Data" / "Skyrim - Interface.bsa"));
  // The pack's archives fetched while the game was copied were the run's own downloads: they go.
  EXPECT_TRUE(fs::exists(copy.parent_path() / "mods" / "Demo Armors" / "meta.ini"));
  EXPECT_FALSE(fs::exists(copy.parent_path() / "downloads" / "DemoArmors-1.0.7z"));
  EXPECT_FALSE(fs::exists(copy.parent_path() / "downloads" / "MorvikKveldClient-2.4.0.7z"));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("early download")));
}

// The manifest's failures reach the player in their own words.
TEST_F(DemoPipeline, TheManifestsFailuresAreShownInThePlayersWords) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  t.app().settings().set(std::string(settings_keys::kActiveServerId), "morvik-test");
  EXPECT_EQ(install(), (json{{"success", false},
                             {"error",
                              "Serwer nie opublikował manifestu modów. Administrator musi uruchomić npm run "
                              "compile-manifest w folderze API."}}));

  t.app().settings().set(std::string(settings_keys::kActiveServerId), "morvik-kveld");
  const fs::path steam = t.dir() / "Steam Skyrim";
  fs::copy(game, steam, fs::copy_options::recursive);
  test::write_pe_image(steam / "SkyrimSE.exe", test::PeOptions{.version = std::array<std::uint16_t, 4>{1, 7, 104, 0}});
  test::write_file(steam / "steam_api64.dll", "steam");
  t.app().settings().set(std::string(settings_keys::kSkyrimPath), steam.string());
  EXPECT_EQ(install(),
            (json{{"success", false}, {"error", "Serwer nie opublikował jeszcze klienta dla Skyrim Steam 1.7.104."}}));

  t.app().settings().set(std::string(settings_keys::kSkyrimPath), game.string());
  t.env().set("API_URL", "http://127.0.0.1:9/kveld");
  const json unreachable = install();
  EXPECT_THAT(unreachable.value("error", ""), ::testing::StartsWith("Nie udało się pobrać manifestu instalacji: "));
}

// The launcher's own downloads go once their mods are in place, also those a cancelled (or killed)
// run left behind; the player's files in the same folder stay.
TEST_F(DemoPipeline, DownloadsAnEarlierRunLeftBehindGoAndThePlayersStay) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  player_downloaded_the_nexus_archive();
  test::write_file(base / "downloads" / "Mine.7z", "the player's archive");
  test::write_file(base / "downloads" / "Mine-2.7z.unfinished", "the player's MO2 download");
  std::atomic<bool> pressed{false};
  t.sink().on_event([&](std::string_view event, const json& payload) {
    // The client's archive comes slowly: the run is cancelled with part of it on disk.
    if (event == "install:progress" && payload.value("file", "").starts_with("Pobieranie MorvikKveldClient") &&
        !pressed.exchange(true)) {
      std::this_thread::sleep_for(200ms);
      (void)t.call("install_cancel");
    }
  });
  ASSERT_EQ(install()["success"], false);
  t.sink().on_event(nullptr);
  ASSERT_TRUE(pressed);
  const fs::path downloads = base / "downloads";
  ASSERT_TRUE(fs::exists(downloads / ".morvik-downloads.json"));
  // An archive an older pack had, cut short by a killed run long ago.
  test::write_file(downloads / "DemoArmors-0.9.7z.unfinished", "part");
  json record = json::parse(test::read_file(downloads / ".morvik-downloads.json"));
  record.push_back("DemoArmors-0.9.7z");
  test::write_file(downloads / ".morvik-downloads.json", record.dump());

  const json done = install();
  ASSERT_EQ(done["success"], true) << done.dump() << "\n" << log_text();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Mine-2.7z.unfinished", "Mine.7z"}));
  EXPECT_TRUE(fs::exists(t.home() / "Downloads" / "DemoLights-2.1.7z")) << "the player's own download stays";
}

// What a folder holds: relative path → bytes.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).generic_string()] = test::read_file(entry.path());
  }
  return files;
}

// In copy mode the player's own Skyrim never changes: the settings' "Pobierz mody" and "Napraw
// listę modów" without a ready copy make the copy first, as Play does, and install into it.
TEST_F(DemoPipeline, ARepairInCopyModeWithoutACopyMakesTheCopyAndLeavesThePlayersGameAlone) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  player_downloaded_the_nexus_archive();
  t.app().settings().set_many({{std::string(settings_keys::kIsolatedGame), true},
                               {std::string(settings_keys::kMo2Enabled), true}});
  const auto before = files_in(game);
  for (const json& opts : {json{{"force", true}}, json::object()}) {
    const json repaired = install({{"mode", "modlist"}, {"opts", opts}});
    ASSERT_EQ(repaired["success"], true) << repaired.dump() << "\n" << log_text();
    EXPECT_TRUE(fs::exists(base / "skyrim" / "vanilla-copy-complete.json") || fs::exists(base / "skyrim" / "SkyrimSE.exe"));
    EXPECT_TRUE(fs::exists(base / "skyrim" / "skse64_loader.exe")) << "SKSE went into the copy";
    EXPECT_TRUE(files_in(game) == before) << "the player's own folder changed";
  }

  // Without the copy and with no way to make one, the run refuses before it writes anything.
  fs::remove_all(base / "skyrim");
  fs::remove(game / "Data" / "Skyrim.esm");
  const auto without = files_in(game);
  const json refused = install({{"mode", "modlist"}, {"opts", json::object()}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(files_in(game) == without) << "the player's own folder changed";
}

// Without MO2 a mod's file that replaces one of the game's own (the demo's Demo Lights brings its
// own Video/BGS_Logo.bik) stays: the game files' repair and the mod check never take turns on it.
TEST_F(DemoPipeline, WithoutMo2AModsReplacementOfAGameFileStaysRunAfterRun) {
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  player_downloaded_the_nexus_archive();
  t.app().settings().set_many({{std::string(settings_keys::kIsolatedGame), true},
                               {std::string(settings_keys::kMo2Enabled), false}});
  const json first = install();
  ASSERT_EQ(first["success"], true) << first.dump() << "\n" << log_text();
  const fs::path video = base / "skyrim" / "Data" / "Video" / "BGS_Logo.bik";
  EXPECT_EQ(test::read_file(video), "BIK demo lights: the pack's own intro\n");
  for (int run = 0; run < 2; ++run) {
    const json again = install();
    EXPECT_EQ(again["success"], true) << again.dump();
    EXPECT_EQ(again["upToDate"], true) << again.dump();
    EXPECT_EQ(test::read_file(video), "BIK demo lights: the pack's own intro\n");
  }
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("repairing 1 vanilla file(s): Data/Video/BGS_Logo.bik")));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Demo Lights: modified file")));
}

TEST(FilesUpdateCheck, AnUnreachableServerIsNoUpdate) {
  test::TestApp t;
  EXPECT_EQ(t.call("files_update_check").value(), (json{{"ok", false}, {"updateAvailable", false}}));
  EXPECT_EQ(t.call("install_status").value(), (json{{"skse", false}, {"masters", false}, {"modlist", false}}));
}

}  // namespace
}  // namespace morvik
