#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/settings_keys.hpp"
#include "game/client_settings.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class ClientSettings : public ::testing::Test {
 protected:
  ClientSettings() {
    test::write_file(game / "SkyrimSE.exe", "exe");
    settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                         {std::string(settings_keys::kIsolatedGame), false},
                         {std::string(settings_keys::kBaseDirPath), (t.dir() / "MorvikRP").string()}});
  }
  SettingsStore& settings() { return t.app().settings(); }
  void log_in() {
    settings().set_many({{std::string(settings_keys::kDiscordUser), {{"username", "Hrolf"}, {"avatar", "a1b2"}, {"tag", "Hrolf#0001"}}},
                         {std::string(settings_keys::kGameProfileId), 42}});
  }
  std::string read(const fs::path& file) { return fs::exists(file) ? test::read_file(file) : "<none>"; }

  test::TestApp t;
  const fs::path game = t.dir() / "Game";
  const fs::path file = game / "Data" / "Platform" / "Plugins" / "skymp5-client-settings.txt";
  const fs::path auth = game / "Data" / "Platform" / "PluginsNoLoad" / "auth-data-no-load.js";
};

TEST_F(ClientSettings, BothFilesAreWrittenByteForByteForEachKindOfServer) {
  struct Case {
    const char* name;
    json entry;
    json info;
    bool logged_in;
    std::string settings_file;
    std::string auth_file;
  };
  const std::string logged_in_auth =
      R"(//{"discordAvatar":"a1b2","discordDiscriminator":null,"discordUsername":"Hrolf","masterApiId":42,"session":""})";
  const Case cases[] = {
      {"online, the entry's key wins", {{"id", "mk"}, {"address", "rp.example.org"}, {"port", 7777}, {"masterKey", "entry-key"}},
       {{"masterUrl", "https://master.example"}, {"masterKey", "info-key"}}, true,
       "{\n  \"chatFocusKeyCodes\": [\n    28\n  ],\n  \"fov\": 90,\n  \"freeCursorKeyCode\": 59,\n"
       "  \"master\": \"https://master.example\",\n  \"server-ip\": \"rp.example.org\",\n  \"server-master-key\": \"entry-key\",\n"
       "  \"server-port\": 7777,\n  \"voiceGainDb\": 3\n}\n",
       logged_in_auth},
      {"offline, IPv6 host, port as digits", {{"id", "mk"}, {"address", "::1"}, {"port", "7777"}, {"masterKey", nullptr}},
       {{"offlineMode", true}, {"masterKey", "info-key"}, {"masterUrl", 5}}, true,
       "{\n  \"chatFocusKeyCodes\": [\n    28\n  ],\n  \"fov\": 90,\n  \"freeCursorKeyCode\": 59,\n"
       "  \"gameData\": {\n    \"profileId\": 42\n  },\n  \"master\": \"\",\n  \"server-ip\": \"::1\",\n"
       "  \"server-master-key\": \"info-key\",\n  \"server-port\": 7777,\n  \"voiceGainDb\": 3\n}\n",
       logged_in_auth},
      {"bad port, nothing else known", {{"id", "mk"}, {"port", "77a"}}, json::object(), false,
       "{\n  \"chatFocusKeyCodes\": [\n    28\n  ],\n  \"fov\": 90,\n  \"freeCursorKeyCode\": 59,\n  \"master\": \"\",\n"
       "  \"server-ip\": null,\n  \"server-master-key\": null,\n  \"server-port\": null,\n  \"voiceGainDb\": 3\n}\n",
       "<none>"},
      {"no server entry, no server info", json(), json(), false,
       "{\n  \"chatFocusKeyCodes\": [\n    28\n  ],\n  \"fov\": 90,\n  \"freeCursorKeyCode\": 59,\n  \"master\": \"\",\n"
       "  \"server-ip\": null,\n  \"server-master-key\": null,\n  \"server-port\": null,\n  \"voiceGainDb\": 3\n}\n",
       "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game / "Data");
    // The old file's hotkeys stay unless a hotkey saved while the game ran replaces them; keys the
    // client does not read are dropped.
    test::write_file(file, R"({"freeCursorKeyCode":64,"chatFocusKeyCodes":[28],"server-ip":"old","extra":1})");
    settings().set_many({{std::string(settings_keys::kPendingClientHotkeys), {{"freeCursorKeyCode", 59}}},
                         {std::string(settings_keys::kFov), 90},
                         {std::string(settings_keys::kDiscordUser), nullptr},
                         {std::string(settings_keys::kGameProfileId), nullptr},
                         {"voiceGainDb", 3},
                         {"voiceInputDevice", nullptr}});
    if (c.logged_in) log_in();
    ASSERT_TRUE(write_client_settings(t.app(), game, c.entry, c.info).has_value());
    EXPECT_EQ(read(file), c.settings_file);
    EXPECT_EQ(read(auth), c.auth_file);
    EXPECT_TRUE(settings().get(settings_keys::kPendingClientHotkeys).is_null()) << "merged, so no longer waiting";
  }
}

TEST_F(ClientSettings, PortsOutsideTheRangeOrNotWholeAreNull) {
  const std::pair<json, json> cases[] = {
      {7777, 7777},     {"0", 0},           {"65535", 65535}, {"007", 7},     {65536, nullptr}, {-1, nullptr},
      {"-1", nullptr},  {"+80", nullptr},   {" 80", nullptr}, {"", nullptr},  {7777.5, nullptr}, {true, nullptr},
      {"99999999999999999999999999", nullptr}, {json::array({80}), nullptr}, {nullptr, nullptr},
      {7777.0, nullptr},  {json(18446744073709551615ULL), nullptr},
  };
  for (const auto& [port, written] : cases) EXPECT_EQ(client_server_port(port), written) << port.dump();
}

TEST_F(ClientSettings, TheAuthFileNamesTheAccountAndCarriesTheSessionGiven) {
  // No Discord user, or no game profile: the auth file is left as it is, and the caller hears that
  // the session did not go in.
  EXPECT_FALSE(write_client_auth(t.app(), file, "token").has_value());
  EXPECT_FALSE(fs::exists(auth));
  settings().set_many({{std::string(settings_keys::kDiscordUser), {{"username", "Hrolf"}}},
                       {std::string(settings_keys::kGameProfileId), nullptr}});
  EXPECT_FALSE(write_client_auth(t.app(), file, "token").has_value());
  EXPECT_FALSE(fs::exists(auth));

  // The logout's "//null" was readable by all; the token is for the player's eyes only.
  test::write_file(auth, "//null");
  fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  settings().set_many({{std::string(settings_keys::kDiscordUser), {{"tag", "Hrolf#0001"}, {"username", 5}}},
                       {std::string(settings_keys::kGameProfileId), "p-7"}});
  EXPECT_TRUE(write_client_auth(t.app(), file, "play-token").has_value());
  EXPECT_EQ(read(auth),
            R"(//{"discordAvatar":null,"discordDiscriminator":null,"discordUsername":"Hrolf#0001","masterApiId":"p-7","session":"play-token"})");
#ifndef _WIN32
  // Windows files have no mode bits; what owner-only access gives there is checked in
  // tests/platform/win32_files_test.cpp.
  EXPECT_EQ(fs::status(auth).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  // An offline server resets the session too: the earlier token does not stay for the next start.
  ASSERT_TRUE(write_client_settings(t.app(), game, {{"address", "h"}}, {{"offlineMode", true}}).has_value());
  EXPECT_THAT(read(auth), HasSubstr(R"("session":"")"));
}

TEST_F(ClientSettings, FailuresKeepWhatWasThere) {
  // Offline without a game profile: nothing is written, and the waiting hotkeys still wait.
  settings().set(std::string(settings_keys::kPendingClientHotkeys), json{{"hideUiKeyCode", 35}});
  const auto refused = write_client_settings(t.app(), game, {{"address", "h"}}, {{"offlineMode", true}});
  EXPECT_EQ(refused, std::unexpected(std::string(kNoProfileId)));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(settings().get(settings_keys::kPendingClientHotkeys), (json{{"hideUiKeyCode", 35}}));

  // An auth file that cannot be written is logged; the settings file is written all the same.
  log_in();
  test::write_file(game / "Data" / "Platform" / "PluginsNoLoad", "a file where the folder belongs");
  EXPECT_TRUE(write_client_settings(t.app(), game, json::object(), json::object()).has_value());
  EXPECT_THAT(read(file), HasSubstr("\"hideUiKeyCode\": 35"));
  EXPECT_THAT(test::read_file(t.app().data_dir() / "install.log"),
              HasSubstr("[writeClientSettings] Failed to write auth-data-no-load.js: "));
  // The launch's write of the play token hears the failure, with the system's text alone.
  const auto token_refused = write_client_auth(t.app(), file, "play-token");
  ASSERT_FALSE(token_refused.has_value());
  EXPECT_THAT(token_refused.error(), Not(HasSubstr("play-token")));

  // A settings file that cannot be written is the caller's failure; the hotkeys keep waiting.
  settings().set(std::string(settings_keys::kPendingClientHotkeys), json{{"hideUiKeyCode", 36}});
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  EXPECT_FALSE(write_client_settings(t.app(), game, json::object(), json::object()).has_value());
  EXPECT_EQ(settings().get(settings_keys::kPendingClientHotkeys), (json{{"hideUiKeyCode", 36}}));
}

TEST_F(ClientSettings, AHotkeySavedDuringTheWriteIsNeverLost) {
  for (int round = 0; round < 20; ++round) {
    // Every other round the game runs, so the save waits in the settings for the write to merge.
    const bool game_runs = round % 2 == 1;
    if (game_runs) t.add_process(2'000'000'100, "SkyrimSE.exe");
    fs::remove_all(game / "Data");
    std::thread install([&] { (void)write_client_settings(t.app(), game, json::object(), json::object()); });
    const int code = 40 + round;
    EXPECT_EQ(t.call("hotkeys_save", {{"h", {{"hideUi", code}}}}).value()["ok"], true);
    install.join();
    const json written = json::parse(read(file), nullptr, false);
    const json pending = settings().get(settings_keys::kPendingClientHotkeys);
    const bool in_file = written.is_object() && written.value("hideUiKeyCode", json()) == code;
    const bool waiting = pending.is_object() && pending.value("hideUiKeyCode", json()) == code;
    EXPECT_TRUE(in_file || (game_runs && waiting)) << "round " << round;
    EXPECT_TRUE(written.is_object() && written.contains("fov")) << "round " << round;
    t.end_process(2'000'000'100);
  }
}

}  // namespace
}  // namespace morvik
