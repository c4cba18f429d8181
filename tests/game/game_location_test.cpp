#include "game/game_location.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cctype>
#include <set>
#include <thread>

#include "common/sha256.hpp"
#include "platform/system_folders.hpp"
#include "support/fake_http_server.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::PeOptions;
using test::TestApp;
using test::write_file;
using Version = std::array<std::uint16_t, 4>;

constexpr std::string_view kGog = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";
constexpr std::string_view kGogNative = "SOFTWARE\\GOG.com\\Games";

// A game folder of the given store holding a synthetic SkyrimSE.exe.
std::filesystem::path make_game(const std::filesystem::path& dir, std::string_view store_file,
                                std::optional<Version> version, std::uint32_t salt = 0) {
  PeOptions options;
  options.version = version;
  options.padding_before_version = salt;  // different bytes, same version
  test::write_pe_image(dir / "SkyrimSE.exe", options);
  if (!store_file.empty()) write_file(dir / store_file, "");
  return dir;
}

TEST(GameStore, FromTheFolderNames) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> names;
    std::string store;
  };
  const std::vector<Case> cases = {
      {{"galaxy64.dll", "steam_api64.dll"}, "GOG"},
      {{"GALAXY64.DLL"}, "GOG"},
      {{"goggame-1711230643.info"}, "GOG"},
      {{"goggame-1711230643.hashdb"}, "GOG"},
      {{"goggame-1.txt", "SkyrimSE.exe"}, "Unknown"},
      {{"EOSSDK-Win64-Shipping.dll", "steam_api64.dll"}, "Epic Games"},
      {{"gaming.desktop.x64"}, "Game Pass"},
      {{"AppxManifest.xml"}, "Game Pass"},
      {{"steam_api64.dll"}, "Steam"},
      {{}, "Unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto folder = dir / ("game" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    for (const auto& name : c.names) write_file(folder / name, "");
    EXPECT_EQ(detect_game_store(folder), c.store) << ::testing::PrintToString(c.names);
  }
  EXPECT_EQ(detect_game_store(dir / "missing"), "Unknown");
}

TEST(GameDetection, CandidatesInOrder) {
  TestApp t;
  auto& reg = t.registry();
  reg.set(std::string(kGog) + "\\1801825368", "path", "  D:\\GOG\\Skyrim AE \t");
  reg.set(std::string(kGog) + "\\1711230643", "path", std::string("D:\\GOG\\Skyrim SE\0\0", 19));
  reg.set("SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 489830", "InstallLocation",
          "E:\\Steam\\steamapps\\common\\Skyrim Special Edition");
  reg.set("SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition", "installed path", "F:\\Skyrim\\");
  reg.add_subkey(std::string(kGog), "1207658924");
  reg.add_subkey(std::string(kGog), "1801825368");
  reg.set(std::string(kGog) + "\\1207658924", "path", "D:\\GOG\\Witcher");
  reg.add_subkey(std::string(kGogNative), "42");
  reg.set(std::string(kGogNative) + "\\42", "path", "C:\\GOG Games\\Other");
  t.folders().steam_guesses = {"/home/p/.steam/steam/steamapps/common/Skyrim Special Edition"};

  const std::vector<std::filesystem::path> expected = {
      "D:\\GOG\\Skyrim AE",
      "D:\\GOG\\Skyrim SE",
      "E:\\Steam\\steamapps\\common\\Skyrim Special Edition",
      "F:\\Skyrim\\",
      "D:\\GOG\\Witcher",
      "D:\\GOG\\Skyrim AE",
      "C:\\GOG Games\\Other",
      "/home/p/.steam/steam/steamapps/common/Skyrim Special Edition",
  };
  EXPECT_EQ(game_dir_candidates(t.app().registry(), t.app().folders()), expected);

  const auto guesses = windows_steam_library_guesses();
  ASSERT_EQ(guesses.size(), 20u);
  EXPECT_EQ(guesses.front(), "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyrim Special Edition");
  EXPECT_EQ(guesses[1], "C:\\Steam\\steamapps\\common\\Skyrim Special Edition");
  EXPECT_EQ(guesses.back(), "G:\\Games\\Steam\\steamapps\\common\\Skyrim Special Edition");
}

TEST(GameDetection, OtherGogGamesStillReachTheLibraryGuesses) {
  TestApp t;
  const auto other = t.dir() / "witcher";
  write_file(other / "witcher3.exe", "");
  t.registry().add_subkey(std::string(kGog), "1207658924");
  t.registry().set(std::string(kGog) + "\\1207658924", "path", other.string());
  const auto library = make_game(t.dir() / "steam" / "Skyrim Special Edition", "steam_api64.dll", Version{1, 6, 1170, 0});
  t.folders().steam_guesses = {t.dir() / "nothing-here", library};

  EXPECT_EQ(detect_game_dir(t.app().registry(), t.app().folders()), library);
  EXPECT_EQ(t.call("game_detect_path").value(), (json{{"path", library.string()}}));

  // Start-up and settings_load remember the find.
  const json view = t.call("settings_load").value();
  EXPECT_EQ(view["skyrimPath"], library.string());
  EXPECT_EQ(t.app().settings().get_string("gameStore"), "Steam");
  EXPECT_THAT(test::read_file(t.app().log().file()),
              ::testing::HasSubstr("[detect] Skyrim path auto-detected: " + library.string()));

  t.folders().steam_guesses.clear();
  EXPECT_EQ(t.call("game_detect_path").value(), (json{{"path", nullptr}}));
}

class GameCheck : public ::testing::Test {
 protected:
  std::string check(const std::filesystem::path& dir, ClientOffered offered = ClientOffered::no) {
    const auto result = check_game_dir(dir, offered, t.app().state().game_exe_digests, t.app().state().file_digests);
    return result ? "ok" : result.error();
  }
  void accept(const std::vector<std::filesystem::path>& exes) {
    std::vector<std::string> digests;
    for (const auto& dir : exes) digests.push_back(ascii_upper(sha256_file(dir / "SkyrimSE.exe").value()));
    t.app().state().game_exe_digests.set_accepted(digests);
  }
  static std::string ascii_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  TestApp t;
};

TEST_F(GameCheck, Messages) {
  const auto steam16 = make_game(t.dir() / "steam16", "steam_api64.dll", Version{1, 6, 1170, 0});
  const auto steam1179 = make_game(t.dir() / "steam1179", "steam_api64.dll", Version{1, 6, 1179, 0});
  const auto gog1179 = make_game(t.dir() / "gog1179", "galaxy64.dll", Version{1, 6, 1179, 0});
  const auto gog_other = make_game(t.dir() / "gogother", "galaxy64.dll", Version{1, 5, 97, 0});
  const auto unversioned = make_game(t.dir() / "unversioned", "steam_api64.dll", std::nullopt);
  const auto epic = make_game(t.dir() / "epic", "EOSSDK-Win64-Shipping.dll", Version{1, 6, 1170, 0});
  const auto unknown = make_game(t.dir() / "unknown", "", Version{1, 6, 1170, 0});
  const auto steam17 = make_game(t.dir() / "steam17", "steam_api64.dll", Version{1, 7, 104, 0});
  const auto steam17_other = make_game(t.dir() / "steam17b", "steam_api64.dll", Version{1, 7, 104, 0}, 64);
  t.app().state().game_exe_digests.set_steam_1_7_104(sha256_file(steam17 / "SkyrimSE.exe").value());
  accept({steam16, gog1179});

  const std::string not_game = "This folder is not a valid Skyrim install: SkyrimSE.exe was not found.";
  struct Case {
    std::filesystem::path dir;
    ClientOffered offered;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"", ClientOffered::no, not_game},
      {t.dir() / "nothing", ClientOffered::no, not_game},
      {steam16, ClientOffered::no, "ok"},
      {steam1179, ClientOffered::no, "Skyrim Version is not Correct. Please update/downgrade."},
      {gog1179, ClientOffered::no, "ok"},
      {gog_other, ClientOffered::no, "Skyrim Version is not Correct. Please update/downgrade."},
      {unversioned, ClientOffered::no, "Unknown versions of the game are not supported."},
      {epic, ClientOffered::yes, "Epic Games versions of the game are not supported."},
      {unknown, ClientOffered::yes, "Unknown versions of the game are not supported."},
      {steam17, ClientOffered::no, "Wybrany serwer jeszcze nie udostępnia klienta Kveld dla Skyrim Steam 1.7.104."},
      {steam17, ClientOffered::yes, "ok"},
      {steam17_other, ClientOffered::yes,
       "Plik SkyrimSE.exe nie odpowiada wersji Steam 1.7.104 udostępnionej dla Kveld. Sprawdź spójność plików w Steam."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.dir, c.offered), c.answer) << c.dir;

  // An unversioned executable is accepted exactly when its digest is.
  accept({unversioned});
  EXPECT_EQ(check(unversioned), "ok");
  EXPECT_EQ(check(steam16), "Unknown versions of the game are not supported.") << "the list was replaced";
  t.app().state().game_exe_digests.set_accepted({});
  EXPECT_EQ(check(unversioned), "Unknown versions of the game are not supported.");

  EXPECT_EQ(detect_runtime(steam17), std::optional<std::string>("steam-1.7.104"));
  EXPECT_EQ(detect_runtime(steam16), std::nullopt);
  const auto gog17 = make_game(t.dir() / "gog17", "galaxy64.dll", Version{1, 7, 104, 0});
  EXPECT_EQ(detect_runtime(gog17), std::nullopt);
}

TEST_F(GameCheck, RepeatedChecksHashOnce) {
  const auto game = make_game(t.dir() / "steam16", "steam_api64.dll", Version{1, 6, 1170, 0});
  accept({game});
  const auto runs = [&] { return t.app().state().file_digests.hash_runs(); };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.call("game_check_path", {{"dir", game.string()}}).value(), (json{{"warning", nullptr}}));
  EXPECT_EQ(runs(), 1u);

  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  const auto other = make_game(t.dir() / "other", "steam_api64.dll", Version{1, 6, 1170, 0}, 128);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = t.app().state().file_digests.digest(other / "SkyrimSE.exe"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs(), 2u) << "parallel callers share one hashing run";
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);

  // A changed executable is hashed again.
  std::filesystem::last_write_time(game / "SkyrimSE.exe",
                                   std::filesystem::last_write_time(game / "SkyrimSE.exe") + std::chrono::seconds(5));
  (void)t.app().state().file_digests.digest(game / "SkyrimSE.exe");
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(t.app().state().file_digests.digest(t.dir() / "missing.exe"), "");
}

TEST(GameCheckPath, AsksTheServerForTheRuntimeClient) {
  test::FakeHttpServer backend;
  json reply;
  std::string query;
  backend.server().Get("/api/version", [&](const httplib::Request& req, httplib::Response& res) {
    query = req.get_param_value("runtime");
    res.set_content(reply.dump(), "application/json");
  });
  TestApp t(test::backend_at(backend.url()));
  const auto game = make_game(t.dir() / "steam17", "steam_api64.dll", Version{1, 7, 104, 0});
  t.app().state().game_exe_digests.set_steam_1_7_104(sha256_file(game / "SkyrimSE.exe").value());

  const json no_client = "Wybrany serwer jeszcze nie udostępnia klienta Kveld dla Skyrim Steam 1.7.104.";
  const std::vector<std::pair<json, json>> cases = {
      {{{"runtime", "steam-1.7.104"}, {"client", "2.4.0"}}, nullptr},
      {{{"runtime", "steam-1.6"}, {"client", "2.4.0"}}, no_client},
      {{{"runtime", "steam-1.7.104"}, {"client", ""}}, no_client},
      {json::array(), no_client},
  };
  for (const auto& [answer, warning] : cases) {
    reply = answer;
    EXPECT_EQ(t.call("game_check_path", {{"dir", game.string()}}).value()["warning"], warning) << answer.dump();
    EXPECT_EQ(query, "steam-1.7.104");
  }
  EXPECT_EQ(t.call("game_check_path", {{"dir", ""}}).value()["warning"],
            "This folder is not a valid Skyrim install: SkyrimSE.exe was not found.");
}

TEST(GameCheckPath, AnExecutableThatIsNoFileNeverHangsTheCheck) {
  MORVIK_SKIP_ON_WINDOWS("needs a FIFO and a link to /dev/zero, which Windows file systems lack");
  TestApp t;
  const auto fifo_game = t.dir() / "fifo-game";
  std::filesystem::create_directories(fifo_game);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((fifo_game / "SkyrimSE.exe").c_str(), 0644), 0);
#endif
  const auto device_game = t.dir() / "device-game";
  std::filesystem::create_directories(device_game);
  std::filesystem::create_symlink("/dev/zero", device_game / "SkyrimSE.exe");
  for (const auto& game : {fifo_game, device_game}) {
    EXPECT_EQ(t.call("game_check_path", {{"dir", game.string()}}).value()["warning"],
              "This folder is not a valid Skyrim install: SkyrimSE.exe was not found.")
        << game;
  }
  EXPECT_EQ(t.app().state().file_digests.digest(device_game / "SkyrimSE.exe"), "");
}

}  // namespace
}  // namespace morvik
