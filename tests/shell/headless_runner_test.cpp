#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/path_text.hpp"
#include "fake_discord.hpp"
#include "platform/files.hpp"
#include "shell/headless_runner.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::read_file;

struct LauncherRun {
  int status;
  std::vector<json> lines;
  std::string err;
};

#ifndef _WIN32
// Runs the built launcher with a clean environment of its own.
LauncherRun run_launcher(const test::TempDir& dir, const std::string& arguments, const std::string& api_url,
                         const std::string& more_env = "") {
  const auto out = dir / "stdout";
  const auto err = dir / "stderr";
  const std::string command = "cd '" + dir.path().string() + "' && env -i HOME='" + (dir / "home").string() +
                              "' APPDATA='" + (dir / "appdata").string() + "' API_URL='" + api_url + "' " + more_env + " '" +
                              MORVIK_LAUNCHER_BINARY + "' " + arguments + " >'" + out.string() + "' 2>'" +
                              err.string() + "'";
  const int raw = std::system(command.c_str());
  LauncherRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, {}, read_file(err)};
  std::istringstream lines(read_file(out));
  for (std::string line; std::getline(lines, line);) run.lines.push_back(json::parse(line));
  return run;
}
#endif

// The tests that start the built launcher do it through a POSIX shell line (env -i, quoting,
// redirections), which Windows has no counterpart of.
constexpr const char* kShellLine = "starts the launcher through a POSIX shell line (env -i, quoting, redirections)";

TEST(HeadlessRunner, PrintsOneJsonLinePerOutcome) {
  MORVIK_SKIP_ON_WINDOWS(kShellLine);
#ifndef _WIN32
  test::FakeHttpServer backend;
  backend.server().Get("/kveld/api/servers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":"morvik-kveld","name":"Morvik Kveld"},{"id":"test","name":"Test"}])", "application/json");
  });
  test::TempDir dir;
  const std::string api = backend.url("/kveld");

  const LauncherRun load = run_launcher(dir, "--invoke settings_load", api);
  EXPECT_EQ(load.status, 0) << load.err;
  ASSERT_EQ(load.lines.size(), 1u);
  const json& view = load.lines[0]["result"];
  EXPECT_EQ(view["activeServerId"], "morvik-kveld");
  EXPECT_EQ(view["multiServer"], true);
  EXPECT_EQ(view["baseDirPath"], (dir / "home" / "MorvikRP").string());

  const LauncherRun save = run_launcher(dir, R"(--invoke settings_save '{"data":{"archivesPath":"/mnt/archives"}}')", api);
  EXPECT_EQ(save.status, 0);
  ASSERT_EQ(save.lines.size(), 1u);
  EXPECT_EQ(save.lines[0], (json{{"result", nullptr}}));
  EXPECT_THAT(read_file(dir / "appdata" / "Morvik Launcher" / "config.json"), ::testing::HasSubstr("/mnt/archives"));

  // Log lines go to standard error; standard output keeps its one JSON line.
  std::filesystem::remove(dir / "appdata" / "Morvik Launcher" / "config.json.lock");
  std::filesystem::create_directories(dir / "appdata" / "Morvik Launcher" / "config.json.lock");
  const LauncherRun logged = run_launcher(dir, R"(--invoke settings_save '{"data":{}}')", api);
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.lines.size(), 1u);
  EXPECT_THAT(logged.err, ::testing::HasSubstr("[settings] could not save the settings file"));
  EXPECT_THAT(read_file(dir / "appdata" / "Morvik Launcher" / "install.log"),
              ::testing::HasSubstr("[settings] could not save the settings file"));

  for (const std::string args : {"--invoke install_start '{\"mode\":\"auto\"}'", "--invoke folder_open",
                                 "--invoke settings_save '{broken'"}) {
    const LauncherRun rejected = run_launcher(dir, args, api);
    EXPECT_EQ(rejected.status, 1) << args;
    ASSERT_EQ(rejected.lines.size(), 1u) << args;
    EXPECT_TRUE(rejected.lines[0]["error"].is_string()) << args;
  }
#endif
}

TEST(HeadlessRunner, LaunchersSavingAtOnceLoseNoKey) {
  MORVIK_SKIP_ON_WINDOWS(kShellLine);
  test::TempDir dir;
  const std::vector<std::string> keys = {"archivesPath",     "voiceInputDevice", "voiceOutputDevice",
                                         "voiceActivation",  "voiceThresholdDb", "voiceGainDb",
                                         "voiceOutputVolume", "baseDirPath"};
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    runs.emplace_back([&, i] {
      test::TempDir own;  // each run's output files; the data folder is shared
      const std::string command = "env -i HOME='" + (dir / "home").string() + "' APPDATA='" +
                                  (dir / "appdata").string() + "' API_URL=http://127.0.0.1:9 '" +
                                  MORVIK_LAUNCHER_BINARY + "' --invoke settings_save '{\"data\":{\"" + keys[i] +
                                  "\":\"v" + std::to_string(i) + "\"}}' >/dev/null 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0);
    });
  }
  for (auto& run : runs) run.join();
  const json stored = json::parse(read_file(dir / "appdata" / "Morvik Launcher" / "config.json"));
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(stored[keys[i]], "v" + std::to_string(i)) << keys[i];
}

// A second launcher process never installs into a base folder another one is installing into,
// and a lock file left behind by a launcher that was killed blocks nothing.
TEST(HeadlessRunner, AnInstallIntoABaseFolderAnotherLauncherHoldsIsRefused) {
  MORVIK_SKIP_ON_WINDOWS(kShellLine);
#ifndef _WIN32
  test::TempDir dir;
  const std::filesystem::path base = dir / "home" / "MorvikRP";
  std::filesystem::create_directories(base);
  auto held = try_lock_file_exclusive(base / ".morvik-install.lock");
  ASSERT_TRUE(held && *held);
  const LauncherRun refused = run_launcher(dir, R"(--invoke install_masters '{"opts":{}}')", "http://127.0.0.1:9");
  ASSERT_EQ(refused.lines.size(), 1u) << refused.err;
  EXPECT_EQ(refused.lines[0]["result"],
            (json{{"success", false}, {"error", "An install is already running - cancel it first."}}));

  held->reset();  // the other launcher is gone; its lock file stays
  const LauncherRun after = run_launcher(dir, R"(--invoke install_masters '{"opts":{}}')", "http://127.0.0.1:9");
  ASSERT_EQ(after.lines.size(), 1u) << after.err;
  EXPECT_THAT(after.lines[0]["result"]["error"].get<std::string>(), ::testing::StartsWith("Najpierw zainstaluj kopię gry."));
  EXPECT_TRUE(std::filesystem::exists(base / ".morvik-install.lock"));
#endif
}

TEST(HeadlessRunner, AnsweringThatTheGameRunsEndsWithThePresenceItStarted) {
  MORVIK_SKIP_ON_WINDOWS("forks /bin/sleep as the stand-in game and starts the launcher through a POSIX shell line");
#ifndef _WIN32
  test::TempDir dir;
  const auto game = dir / "game" / "SkyrimSE.exe";
  std::filesystem::create_directories(game.parent_path());
  std::filesystem::copy_file("/bin/sleep", game);
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl(game.c_str(), game.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fake::FakeDiscord discord({.dir = dir / "discord", .client_id = "1"});
  const LauncherRun run = run_launcher(dir, "--invoke game_is_running", "http://127.0.0.1:9",
                                       "MORVIK_DISCORD_APP_ID=1 MORVIK_DISCORD_IPC_DIR='" + (dir / "discord").string() + "'");
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.err;
  EXPECT_EQ(run.lines.back(), (json{{"result", true}}));
  EXPECT_THAT(run.err, ::testing::HasSubstr("[presence] stopped")) << "the presence ended with the command's process";
#endif
}

TEST(HeadlessRunner, UnknownArgumentsStillStartTheLauncher) {
  MORVIK_SKIP_ON_WINDOWS("starts the launcher through a POSIX shell line and expects the X display error");
#ifndef _WIN32
  test::TempDir dir;
  // No display here: getting as far as opening the window is what shows that it started.
  const LauncherRun run = run_launcher(dir, "--from-a-desktop-file %U", "http://127.0.0.1:9");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, ::testing::HasSubstr("cannot open the display"));
  EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("usage")));
#endif
}

TEST(HeadlessRunner, RestoreModeTouchesNothing) {
  MORVIK_SKIP_ON_WINDOWS(kShellLine);
#ifndef _WIN32
  test::TempDir dir;
  for (const std::string args : {"--morvik-restore-creation-catalog", "--morvik-restore-creation-catalog a b"}) {
    const LauncherRun run = run_launcher(dir, args, "http://127.0.0.1:9");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.lines.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "appdata"));
#endif
}

TEST(HeadlessRunner, EventLineForm) {
  test::TempDir dir;
  // Binary: a text-mode stream on Windows would turn each LF into CR LF on its own.
  std::FILE* out = open_c_file(dir / "lines", "wb");
  ASSERT_NE(out, nullptr);
  JsonLinePrinter printer(out);
  printer.emit("launch:queue", {{"position", 2}, {"total", 5}});
  printer.emit("launch:queue", nullptr);
  std::fclose(out);
  EXPECT_EQ(read_file(dir / "lines"),
            "{\"event\":\"launch:queue\",\"payload\":{\"position\":2,\"total\":5}}\n"
            "{\"event\":\"launch:queue\",\"payload\":null}\n");
}

}  // namespace
}  // namespace morvik
