// Play in the demo world (the devserver that scripts/run starts), through the headless runner: the
// demo player logged in, a copy of the demo game with the demo SKSE and the pack's files in place,
// and a launch that starts the demo loader, whose stand-in game the launcher then sees running.
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/settings_keys.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The stand-in games (programs named SkyrimSE.exe) running in `game`.
std::vector<int> games_in(const fs::path& game) {
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (fs::read_symlink(it->path() / "cwd", link_error) != game) continue;
    if (test::read_file(it->path() / "cmdline").starts_with("SkyrimSE.exe")) found.push_back(std::stoi(name));
  }
  return found;
}

// The headless runner's output lines (events, then the command's answer), with the app's environment.
std::vector<json> invoke_lines(test::TestApp& t, const std::string& command, double* seconds = nullptr) {
  std::string env = "env -i";
  for (const char* name : {"HOME", "APPDATA", "LOCALAPPDATA", "USERPROFILE", "API_URL", "MORVIK_SKSE_TABLE", "MORVIK_SKSE_URL",
                           "MORVIK_MASTERS_TABLE", "MORVIK_MO2_ARCHIVE_URL", "MORVIK_MO2_ARCHIVE_SHA256", "PATH"}) {
    if (const auto value = t.env().get(name)) env += std::string(" ") + name + "='" + *value + "'";
  }
  const fs::path out = t.dir() / "invoke.out";
  const std::string line = env + " '" + MORVIK_LAUNCHER_BINARY + "' --invoke " + command + " >'" + out.string() + "' 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(line.c_str());
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::istringstream lines(test::read_file(out));
  std::vector<json> parsed;
  for (std::string next; std::getline(lines, next);) {
    json one = json::parse(next, nullptr, false);
    if (!one.is_discarded()) parsed.push_back(std::move(one));
  }
  if (status != 0 || parsed.empty() || !parsed.back().is_object() || !parsed.back().contains("result")) {
    parsed.push_back(json{{"result", json{{"exit", status}, {"output", test::read_file(out)}}}});
  }
  return parsed;
}

// The command's answer alone.
json invoke(test::TestApp& t, const std::string& command, double* seconds = nullptr) {
  return invoke_lines(t, command, seconds).back()["result"];
}

// What an install through the headless runner ended with (its install:complete).
json install(test::TestApp& t, double* seconds) {
  for (const auto& line : invoke_lines(t, "install_start '{\"mode\":\"auto\",\"opts\":{}}'", seconds)) {
    if (line.value("event", "") == "install:complete") return line["payload"];
  }
  return json();
}

// Launches through the headless runner. The launcher reads the machine's own process list, where
// other tests' stand-in games come and go (for a second or so each): a launch that met one of
// them is tried again.
json launch(test::TestApp& t, double* seconds) {
  json launched;
  for (int attempt = 0; attempt < 5; ++attempt) {
    launched = invoke(t, "launch_skse", seconds);
    if (launched.value("error", std::string()) != "Skyrim jest już uruchomiony.") break;
    std::this_thread::sleep_for(2s);
  }
  return launched;
}

// Ends the stand-in games in `game` at the end of a test, also when an assertion ended it.
struct EndGames {
  fs::path game;
  ~EndGames() {
#ifndef _WIN32
    for (const int pid : games_in(game)) ::kill(pid, SIGTERM);
#endif
  }
};

// The stand-in games in `game` once one runs (or after 20 s).
std::vector<int> await_game(const fs::path& game) {
  std::vector<int> running;
  for (int i = 0; i < 2000 && running.empty(); ++i) {
    running = games_in(game);
    std::this_thread::sleep_for(10ms);
  }
  return running;
}

// The demo player up to the Play click: the backend's server list loaded, logged in with Discord,
// the pack's Nexus archive downloaded by hand; and the install, which must succeed.
void log_in_and_install(test::TestApp& t, const test::DemoBackend& demo) {
  // The backend's server list, as the window's first settings load fetches it.
  ASSERT_TRUE(t.call("settings_load").has_value());
  ASSERT_FALSE(t.app().settings().get(settings_keys::kCachedServers).empty());
  // The demo player logs in: the browser opens the login page, the launcher's poll reads the session.
  auto login = std::async(std::launch::async, [&] { return t.call("discord_login").value(); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (t.opener().opened().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(t.opener().opened().empty());
  ASSERT_TRUE(t.app().api_http().perform({.url = t.opener().opened().front()}).has_value());
  ASSERT_EQ(login.get()["success"], true);

  // Play: first the install (the pack from the demo's file host, the Nexus archive the player
  // already downloaded, masters, SKSE, the profile).
  const auto lights = t.app().api_http().perform({.url = demo.base() + "/files/archives/DemoLights-2.1.7z"});
  ASSERT_TRUE(lights.has_value());
  test::write_file(t.home() / "Downloads" / "DemoLights-2.1.7z", lights->body);
  t.env().set("MORVIK_MASTERS_TABLE", demo.masters_table());
  double seconds = 0;
  const json installed = install(t, &seconds);
  std::cout << "install_start through the headless runner: " << seconds << " s\n";
  ASSERT_EQ(installed.value("success", false), true) << installed.dump() << "\n" << test::read_file(t.app().data_dir() / "install.log");
}

TEST(DemoPlay, TheHeadlessLaunchStartsTheDemoGameAndTheLauncherSeesItRun) {
  MORVIK_SKIP_ON_WINDOWS("finds the stand-in game in /proc and runs the launcher through an `env -i` shell line");
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoPlayer player;
  auto& [demo, t, game] = player;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  t.app().settings().set(std::string(settings_keys::kMo2Enabled), false);
  ASSERT_NO_FATAL_FAILURE(log_in_and_install(t, demo));

  double seconds = 0;
  const json launched = launch(t, &seconds);
  std::cout << "launch_skse through the headless runner: " << seconds << " s (process start to exit)\n";
  EXPECT_EQ(launched, (json{{"success", true}}));
  const EndGames end_games{game};
  const std::vector<int> running = await_game(game);
  EXPECT_EQ(running.size(), 1u) << "the demo loader runs its stand-in game";
  EXPECT_EQ(invoke(t, "game_is_running"), true);
  const std::string log = test::read_file(t.app().data_dir() / "install.log");
  EXPECT_THAT(log, HasSubstr("[launch] launch-check passed"));
  EXPECT_THAT(log, HasSubstr("[launch] game started after "));
  const auto line = log.find("[launch] game started");
  std::cout << log.substr(line, log.find('\n', line) - line) << "\n" << std::flush;
  EXPECT_THAT(test::read_file(game / "Data/Platform/PluginsNoLoad/auth-data-no-load.js"), HasSubstr("demo-play-token"));
  const json client = json::parse(test::read_file(game / "Data/Platform/Plugins/skymp5-client-settings.txt"), nullptr, false);
  EXPECT_EQ(client.value("server-ip", json()), "127.0.0.1");
  EXPECT_EQ(client.value("server-port", json()), 7777);
  EXPECT_EQ(client.value("server-master-key", json()), "morvik-kveld-demo");

  // A second click once the game is gone: nothing to install, and the game starts again.
#ifndef _WIN32
  for (const int pid : games_in(game)) ::kill(pid, SIGTERM);
#endif
  for (int i = 0; i < 500 && !games_in(game).empty(); ++i) std::this_thread::sleep_for(10ms);
  const json again = install(t, &seconds);
  EXPECT_EQ(again.value("upToDate", false), true) << again.dump();
  EXPECT_EQ(launch(t, &seconds), (json{{"success", true}}));
  EXPECT_EQ(games_in(game).size(), 1u);
}

TEST(DemoPlay, InMo2ModeTheLauncherStartsMo2WhoseSkseShortcutStartsTheGame) {
  MORVIK_SKIP_ON_WINDOWS("finds the stand-in game in /proc and runs the launcher through an `env -i` shell line");
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoPlayer player;
  auto& [demo, t, game] = player;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  const fs::path base = t.dir() / "MorvikRP";
  // The demo's MO2 release, as scripts/run passes it.
  t.env().set("MORVIK_MO2_ARCHIVE_URL", demo.mo2_url());
  t.env().set("MORVIK_MO2_ARCHIVE_SHA256", demo.mo2_sha256());
  t.app().settings().set(std::string(settings_keys::kMo2Enabled), true);
  ASSERT_NO_FATAL_FAILURE(log_in_and_install(t, demo));

  double seconds = 0;
  EXPECT_EQ(launch(t, &seconds), (json{{"success", true}}));
  const EndGames end_games{game};
  const std::vector<int> running = await_game(game);
  ASSERT_EQ(running.size(), 1u) << "no stand-in game runs; the demo MO2 logged:\n"
                                << test::read_file(base / "started.log");
  EXPECT_EQ(invoke(t, "game_is_running"), true);
  // The launcher started MO2 alone; MO2 took the loader from its SKSE executable, and the game
  // that runs is the process MO2 started.
  const std::string log = test::read_file(t.app().data_dir() / "install.log");
  EXPECT_THAT(log, HasSubstr("[launch] starting MO2 with the SKSE shortcut in " + base.string() + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("[launch] starting " + (game / "skse64_loader.exe").string())));
  const std::string mo2 = test::read_file(base / "started.log");
  EXPECT_THAT(mo2, HasSubstr((base / "ModOrganizer.exe").string() + " -p MorvikRP moshortcut://:SKSE\n"));
  EXPECT_THAT(mo2, HasSubstr("started " + std::to_string(running.front()) + ": " +
                             (game / "skse64_loader.exe").string() + " in " + game.string() + "\n"));
}

}  // namespace
}  // namespace morvik
