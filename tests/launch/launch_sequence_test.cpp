#include "launch/launch_sequence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "game/process_tests.hpp"
#include "support/fake_http_server.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The community backend as a launch meets it: server info, the client versions, the launch check
// and its queue, each scripted per test and recorded.
class LaunchBackend {
 public:
  LaunchBackend() {
    m_server.server().Get("/kveld/api/serverinfo", [this](const httplib::Request&, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      res.set_content(serverinfo.dump(), "application/json");
    });
    m_server.server().Get("/kveld/api/version", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json{{"runtime", req.get_param_value("runtime")}, {"client", "1.2.0"}}.dump(), "application/json");
    });
    m_server.server().Post("/kveld/api/launch-check", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      checks.push_back(json::parse(req.body, nullptr, false));
      sessions.push_back(req.get_header_value("x-session"));
      res.set_content(next(m_check_replies).dump(), "application/json");
    });
    m_server.server().Post("/kveld/api/launch-check/queue", [this](const httplib::Request&, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      if (before_poll) before_poll();
      res.set_content(next(m_poll_replies).dump(), "application/json");
    });
    m_server.server().Post("/kveld/api/launch-check/queue/cancel", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      given_back.push_back(json::parse(req.body, nullptr, false).value("ticket", ""));
      res.set_content("{}", "application/json");
    });
  }
  [[nodiscard]] std::string base() const { return m_server.url("/kveld"); }
  void script(std::vector<json> check_replies, std::vector<json> poll_replies = {}) {
    const std::scoped_lock lock(m_mutex);
    m_check_replies.assign(check_replies.begin(), check_replies.end());
    m_poll_replies.assign(poll_replies.begin(), poll_replies.end());
  }
  template <typename F>
  auto with(F&& f) {
    const std::scoped_lock lock(m_mutex);
    return f(*this);
  }

  json serverinfo = {{"loadOrder", {"Skyrim.esm", "Update.esm", "Morvik.esp"}}, {"masterUrl", "https://master.example"}};
  std::vector<json> checks;
  std::vector<std::string> sessions;
  std::vector<std::string> given_back;
  std::function<void()> before_poll;  // runs as each queue poll arrives

 private:
  static json next(std::deque<json>& replies) {
    if (replies.empty()) return json{{"error", "unscripted"}};
    json reply = replies.front();
    replies.pop_front();
    return reply;
  }
  test::FakeHttpServer m_server;
  std::mutex m_mutex;
  std::deque<json> m_check_replies;
  std::deque<json> m_poll_replies;
};

// A player ready to play: a complete Steam 1.6.1170 game with the pack's client and plugins, started
// directly, logged in, and a backend that admits at once.
struct World {
  enum class Build { steam_1_6_1170, steam_1_7_104 };
  explicit World(Build build = Build::steam_1_6_1170) : t(options()) {
    const bool new_build = build == Build::steam_1_7_104;
    test::write_pe_image(game / "SkyrimSE.exe",
                         test::PeOptions{.version = std::array<std::uint16_t, 4>{1, static_cast<std::uint16_t>(new_build ? 7 : 6),
                                                                                static_cast<std::uint16_t>(new_build ? 104 : 1170), 0}});
    t.app().state().game_exe_digests.set_accepted({sha256_file(game / "SkyrimSE.exe").value()});
    t.app().state().game_exe_digests.set_steam_1_7_104(sha256_file(game / "SkyrimSE.exe").value());
    const std::string runtime_dll = new_build ? "skse64_1_7_104.dll" : "skse64_1_6_1170.dll";
    for (const char* file : {"steam_api64.dll", "d3dx9_42.dll", "Data/Skyrim.esm", "Data/Update.esm", "Data/Morvik.esp",
                             "Data/Platform/Plugins/skymp5-client.js", "Data/SKSE/Plugins/SkyrimPlatform.dll",
                             "Data/SKSE/Plugins/MpClientPlugin.dll", "Data/SKSE/Plugins/EngineFixes.dll"}) {
      test::write_file(game / file, file);
    }
    test::write_file(game / "morvik-kveld-installed.json",
                     json{{"mods", {{"client", {{"hash", "h"}, {"files", {"SKSE/Plugins/SkyrimPlatform.dll",
                                                                          "SKSE/Plugins/MpClientPlugin.dll",
                                                                          "SKSE/Plugins/EngineFixes.dll"}}}}}}}.dump());
    test::write_recorder(game / "skse64_loader.exe", record);
    test::write_file(game / runtime_dll, "runtime");
    const json table = {{"builds",
                         {{{"store", "Steam"},
                           {"version", new_build ? "1.7.104.0" : "1.6.1170.0"},
                           {"archive", "skse64.7z"},
                           {"size", 1},
                           {"source", {{"type", "website"}}},
                           {"runtimeDll", runtime_dll},
                           {"archiveSha256", nullptr},
                           {"loaderSha256", sha256_file(game / "skse64_loader.exe").value()},
                           {"runtimeDllSha256", sha256_hex("runtime")}}}}};
    test::write_file(t.dir() / "skse.json", table.dump());
    t.env().set("MORVIK_SKSE_TABLE", (t.dir() / "skse.json").string());
    settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                         {std::string(settings_keys::kIsolatedGame), false},
                         {std::string(settings_keys::kMo2Enabled), false},
                         {std::string(settings_keys::kBaseDirPath), base.string()},
                         {std::string(settings_keys::kActiveServerId), "morvik-kveld"},
                         {std::string(settings_keys::kCachedServers),
                          {{{"id", "morvik-kveld"}, {"address", "127.0.0.1"}, {"port", 7777}}}},
                         {std::string(settings_keys::kDiscordUser), {{"username", "Hrolf"}}},
                         {std::string(settings_keys::kGameProfileId), 42},
                         {std::string(settings_keys::kGameSession), "sess-1"}});
    backend.script({{{"queued", false}, {"ok", true}, {"playToken", "play-1"}}});
  }
  test::TestAppOptions options() {
    test::TestAppOptions o = test::backend_at(backend.base());
    o.clock = test::TestClock::skipping;  // the queue's waits pass at once
    return o;
  }
  SettingsStore& settings() { return t.app().settings(); }
  json launch() { return t.call("launch_skse").value(); }
  std::string log() { return test::read_file(t.app().data_dir() / "install.log"); }
  // What the started program wrote about its start (it runs on its own, so it is waited for).
  std::string started() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record) || fs::file_size(record) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return "<not started>";
      std::this_thread::sleep_for(5ms);
    }
    return test::read_file(record);
  }
  std::string error() { return launch().value("error", std::string("<none>")); }

  LaunchBackend backend;
  test::TestApp t;
  const fs::path game = t.dir() / "Game";
  const fs::path base = t.dir() / "MorvikRP";
  const fs::path record = t.dir() / "started.txt";
};

class Launch : public ::testing::Test, public World {};

TEST_F(Launch, DirectModeWritesTheClientsFilesAsksForAdmissionAndStartsTheLoader) {
  // A DLL the pack put beside the game is the pack's, not a stray.
  test::write_file(game / "ReShade.dll", "x");
  settings().set(std::string(settings_keys::kRootFiles), json{"ReShade.dll"});
  test::write_file(game / "Data/SKSE/Plugins/OpenAnimationReplacer.ini",
                   "[General]\r\nfoo=1\r\n[ui]\r\nbEnableUI=true\r\n[Other]\r\nbar=2\r\n");
  EXPECT_EQ(launch(), (json{{"success", true}}));
  EXPECT_EQ(started(), game.string() + "|");
  EXPECT_TRUE(game_busy(t.app())) << "the start counts as the game for 30 s";

  const json check = backend.with([](auto& b) { return b.checks.at(0); });
  EXPECT_EQ(check, (json{{"filesVersion", ""}, {"plugins", {"Skyrim.esm", "Update.esm", "Morvik.esp"}},
                         {"server", "morvik-kveld"}, {"runtime", nullptr}, {"queueV1", true}}));
  EXPECT_EQ(backend.with([](auto& b) { return b.sessions; }), std::vector<std::string>{"sess-1"});
  const json client = json::parse(test::read_file(game / "Data/Platform/Plugins/skymp5-client-settings.txt"));
  EXPECT_EQ(client["server-ip"], "127.0.0.1");
  EXPECT_EQ(client["master"], "https://master.example");
  EXPECT_THAT(test::read_file(game / "Data/Platform/PluginsNoLoad/auth-data-no-load.js"), HasSubstr(R"("session":"play-1")"));
  EXPECT_EQ(test::read_file(t.dir() / "localappdata" / "Skyrim Special Edition" / "Plugins.txt"), "*Morvik.esp\r\n");
  EXPECT_EQ(test::read_file(game / "Data/SKSE/Plugins/OpenAnimationReplacer.ini"),
            "[General]\nfoo=1\n[Other]\nbar=2\n[UI]\r\nbEnableUI=false\r\nbShowWelcomeBanner=false\r\n"
            "bEnableAnimationQueueProgressBar=false\r\nbEnableAnimationLog=false\r\nbEnableAnimationEventLog=false\r\n"
            "uToggleUIKey=0\r\nuToggleUIKeyShift=0\r\nuToggleUIKeyCtrl=0\r\nuToggleUIKeyAlt=0\r\n");
  EXPECT_TRUE(fs::is_directory(game / "Data/Platform/PluginsDev"));
  EXPECT_THAT(log(), HasSubstr("[launch] client settings written\n"));
  EXPECT_THAT(log(), HasSubstr("[launch] launch-check passed\n"));

  // At once again: the game counts as starting; and never two launches at a time.
  EXPECT_EQ(error(), "Skyrim nadal się uruchamia. Poczekaj chwilę na MO2.");
  const auto running = t.app().state().launch_in_progress.try_claim();
  EXPECT_EQ(error(), "The game is already launching.");
  EXPECT_TRUE(t.app().state().launch_in_progress.busy()) << "the refused call leaves the running launch's flag";
}

TEST_F(Launch, AStartThatFailsGivesThePlaceBack) {
  MORVIK_SKIP_ON_WINDOWS("takes the POSIX execute bits off the loader, which Windows files lack");
  backend.script({{{"queued", true}, {"ticket", "T3"}, {"position", 1}, {"total", 1}, {"retryAfterMs", 1000}}},
                 {{{"queued", false}, {"ok", true}, {"playToken", "play-3"}}});
  fs::permissions(game / "skse64_loader.exe", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  EXPECT_NE(error(), "<none>");
  EXPECT_EQ(backend.with([](auto& b) { return b.given_back; }), std::vector<std::string>{"T3"});
  EXPECT_THAT(log(), HasSubstr("[launch] the game did not start: "));
  EXPECT_FALSE(game_busy(t.app())) << "no start to wait for";
}

TEST(LaunchAuthFile, AnAuthFileThatCannotTakeThePlayTokenStartsNothingAndGivesThePlaceBack) {
  for (const bool mo2 : {false, true}) {
    SCOPED_TRACE(mo2 ? "through MO2" : "directly");
    World w;
    w.settings().set(std::string(settings_keys::kMo2Enabled), mo2);
    if (mo2) test::write_recorder(w.base / "ModOrganizer.exe", w.record);
    w.backend.script({{{"queued", true}, {"ticket", "T4"}, {"position", 1}, {"total", 1}, {"retryAfterMs", 1000}}},
                     {{{"queued", false}, {"ok", true}, {"playToken", "play-secret-4"}}});
    // While the player waits in the queue, the client's folder for the auth file becomes a file.
    const fs::path folder = w.game / "Data" / "Platform" / "PluginsNoLoad";
    w.backend.with([&](auto& b) {
      return b.before_poll = [&] {
        fs::remove_all(folder);
        test::write_file(folder, "in the way");
      };
    });
    const std::string error = w.error();
    EXPECT_THAT(error, ::testing::StartsWith("Nie udało się zapisać pliku sesji gry (" +
                                             path_to_utf8(folder / "auth-data-no-load.js") + "): "));
    EXPECT_THAT(error, ::testing::EndsWith(". Sprawdź uprawnienia do folderu gry i kliknij Graj ponownie."));
    EXPECT_EQ(w.backend.with([](auto& b) { return b.given_back; }), std::vector<std::string>{"T4"});
    const std::string log = w.log();
    EXPECT_THAT(log, HasSubstr("[launch] could not write the auth file "));
    EXPECT_THAT(log, Not(HasSubstr("[launch] starting"))) << "neither MO2 nor the loader";
    EXPECT_THAT(log, Not(HasSubstr("play-secret-4")));
    EXPECT_FALSE(fs::exists(w.record));
    EXPECT_FALSE(game_busy(w.t.app())) << "no start to wait for";
  }
}

TEST_F(Launch, LoadOrderEntriesThatAreNotPlainPluginNamesAreDropped) {
  backend.with([](auto& b) {
    return b.serverinfo = {{"loadOrder", {"Skyrim.esm", "../../evil.esp", "Morvik.esp", "C:x.esp", "a/b.esp", "bad\u0001.esp",
                                          "Morvik.txt", 7}}};
  });
  EXPECT_EQ(launch(), (json{{"success", true}}));
  EXPECT_EQ(started(), game.string() + "|");
  EXPECT_EQ(test::read_file(t.dir() / "localappdata" / "Skyrim Special Edition" / "Plugins.txt"), "*Morvik.esp\r\n");
  EXPECT_EQ(backend.with([](auto& b) { return b.checks.at(0)["plugins"]; }), (json{"Skyrim.esm", "Morvik.esp"}));
  EXPECT_THAT(log(), HasSubstr("[launch] ignored a load order entry that is not a plugin file name: \"../../evil.esp\""));
}

TEST(LaunchSteam17104, WithoutTheLoadOrderNothingIsWritten) {
  World w(World::Build::steam_1_7_104);
  w.backend.with([](auto& b) { return b.serverinfo = {{"masterUrl", "x"}}; });
  EXPECT_EQ(w.error(), "Nie udało się pobrać kolejności pluginów Kveld. Spróbuj ponownie za chwilę.");
  EXPECT_FALSE(fs::exists(w.game / "Data/Platform/Plugins/skymp5-client-settings.txt"));
  EXPECT_FALSE(fs::exists(w.game / "Data/SKSE/Plugins/OpenAnimationReplacer.ini"));
}

TEST(LaunchSteam17104, AfterAQueuedAdmissionEveryFailureGivesThePlaceBack) {
  World w(World::Build::steam_1_7_104);
  w.backend.script({{{"queued", true}, {"ticket", "T1"}, {"position", 1}, {"total", 2}, {"retryAfterMs", 1000}}},
                   {{{"queued", false}, {"ok", true}, {"playToken", "play-1"}}});
  // A Skyrim.ccc that is not a file cannot be set aside for the session.
  fs::create_directories(w.game / "Skyrim.ccc");
  EXPECT_EQ(w.error(), "Nie udało się przygotować Skyrim.ccc: Skyrim.ccc nie jest zwykłym plikiem");
  EXPECT_EQ(w.backend.with([](auto& b) { return b.given_back; }), std::vector<std::string>{"T1"});
  EXPECT_THAT(w.log(), Not(HasSubstr("[launch] starting")));
  bool queued = false;
  for (const auto& [event, payload] : w.t.sink().events()) queued |= event == "launch:queue" && payload == json{{"position", 1}, {"total", 2}};
  EXPECT_TRUE(queued);

  // The account changed during the wait: the place goes back too, and nothing starts.
  fs::remove(w.game / "Skyrim.ccc");
  w.backend.script({{{"queued", true}, {"ticket", "T2"}, {"position", 1}, {"total", 2}, {"retryAfterMs", 1000}}},
                   {{{"queued", false}, {"ok", true}, {"playToken", "play-2"}}});
  w.backend.with([&w](auto& b) {
    return b.before_poll = [&w] { w.settings().set(std::string(settings_keys::kGameSession), "sess-other"); };
  });
  EXPECT_EQ(w.error(), "Konto lub serwer zmieniły się podczas oczekiwania. Kliknij Graj ponownie.");
  EXPECT_EQ(w.backend.with([](auto& b) { return b.given_back; }), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_THAT(w.log(), Not(HasSubstr("[launch] starting")));
}

TEST_F(Launch, MoModeStartsTheShortcutInTheBaseFolderAndRefusesAnOpenMo2) {
  settings().set(std::string(settings_keys::kMo2Enabled), true);
  EXPECT_EQ(error(), "MO2 nie jest skonfigurowany. Wybierz Zainstaluj MO2 w sekcji Rozwiązywanie problemów.");
  test::write_recorder(base / "ModOrganizer.exe", record);
  // Copies of the client's files in a mod would shadow the launcher's own.
  test::write_file(base / "mods" / "Old" / "Platform" / "Plugins" / "skymp5-client-settings.txt", "{}");
  t.add_process(2'000'000'010, "ModOrganizer.exe");
  EXPECT_EQ(error(), "Mod Organizer 2 jest już otwarty. Zamknij go, a potem kliknij Graj ponownie.");
  t.end_process(2'000'000'010);

  EXPECT_EQ(launch(), (json{{"success", true}}));
  EXPECT_EQ(started(), base.string() + "|-p MorvikRP moshortcut://:SKSE");
  EXPECT_FALSE(fs::exists(base / "mods" / "Old" / "Platform" / "Plugins" / "skymp5-client-settings.txt"));
  EXPECT_TRUE(fs::exists(base / "overwrite" / "SKSE" / "Plugins" / "OpenAnimationReplacer.ini"));
  EXPECT_THAT(test::read_file(base / "profiles" / "MorvikRP" / "plugins.txt"), HasSubstr("*Morvik.esp\r\n"));
}

TEST(LaunchChecks, EachGuardAndCheckHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"the game runs", [](World& w) { w.t.add_process(2'000'000'020, "SkyrimSE.exe"); }, "Skyrim jest już uruchomiony."},
      {"no game folder", [](World& w) { w.settings().set(std::string(settings_keys::kSkyrimPath), ""); },
       "Nie ustawiono folderu Skyrima."},
      {"a changed SKSE loader", [](World& w) { test::write_file(w.game / "skse64_loader.exe", "other"); },
       "Niezgodny plik SKSE skse64_loader.exe. Zaktualizuj pliki gry w launcherze."},
      {"a DLL the pack did not put there",
       [](World& w) {
         test::write_file(w.game / "Data" / "SKSE" / "Plugins" / "Cheat.DLL", "x");
         test::write_file(w.game / "winhttp.dll", "x");  // the preloaders are never strays
       },
       "Usuń te pliki z folderu Skyrima albo wybierz Mod Organizer 2 w opcjach instalacji: data/skse/plugins/cheat.dll"},
      {"the client and a plugin missing",
       [](World& w) {
         fs::remove(w.game / "Data/Platform/Plugins/skymp5-client.js");
         fs::remove(w.game / "Data/Morvik.esp");
       },
       "Gra nie jest gotowa do uruchomienia:\n"
       "• Client files missing (Platform/Plugins/skymp5-client.js); run Repair Modlist under Troubleshooting first.\n"
       "• Required plugins missing (Morvik.esp); install the server modlist first."},
      {"no preloader", [](World& w) { fs::remove(w.game / "d3dx9_42.dll"); },
       "Gra nie jest gotowa do uruchomienia:\n• The Engine Fixes preloader dll is missing from the game folder; press "
       "PLAY (it will show UPDATE) to restore it."},
      {"a server that does not say it is offline, and no login",
       [](World& w) { w.settings().set(std::string(settings_keys::kGameSession), nullptr); },
       "Gra nie jest gotowa do uruchomienia:\n• Discord login required; log in from the launcher topbar before playing, "
       "otherwise the in-game auth menu appears and you stay on the main menu."},
      {"offline without a game profile",
       [](World& w) {
         w.backend.with([](auto& b) { return b.serverinfo = {{"offlineMode", true}, {"loadOrder", json::array()}}; });
         w.settings().set(std::string(settings_keys::kGameProfileId), nullptr);
       },
       "Brak identyfikatora profilu — zaloguj się przez Discord przed rozpoczęciem gry"},
      {"the server finds other plugins", [](World& w) { w.backend.script({{{"queued", false}, {"ok", false}}}); },
       "Kolejność ładowania dodatków różni się od serwera. Wybierz Napraw listę modów w ustawieniach."},
      {"the player leaves the queue",
       [](World& w) {
         w.backend.script({{{"queued", true}, {"ticket", "T9"}, {"position", 2}, {"total", 2}, {"retryAfterMs", 1000}}},
                          {{{"queued", true}, {"ticket", "T9"}, {"position", 1}, {"total", 2}, {"retryAfterMs", 1000}}});
         w.backend.with([&w](auto& b) { return b.before_poll = [&w] { (void)w.t.app().state().launch_queue.cancel(); }; });
       },
       "<cancelled>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    const json answer = w.launch();
    if (c.error == "<cancelled>") {
      EXPECT_EQ(answer, (json{{"success", false}, {"cancelled", true}, {"error", "Anulowano oczekiwanie w kolejce."}}));
      EXPECT_EQ(w.backend.with([](auto& b) { return b.given_back; }), std::vector<std::string>{"T9"});
    } else {
      EXPECT_EQ(answer.value("error", std::string("<none>")), c.error);
    }
    EXPECT_THAT(w.log(), Not(HasSubstr("[launch] starting"))) << "nothing was started";
    EXPECT_FALSE(w.t.app().state().launch_in_progress.busy()) << "the next Play may launch";
  }
}

}  // namespace
}  // namespace morvik
