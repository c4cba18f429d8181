#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <thread>

#include "app/settings_keys.hpp"
#include "app/settings_view.hpp"
#include "common/path_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::FakeHttpServer;
using test::read_file;
using test::TestApp;
using test::write_file;

json stored(TestApp& t) { return json::parse(read_file(t.settings_file())); }

json load(TestApp& t) {
  auto view = t.call("settings_load");
  EXPECT_TRUE(view.has_value()) << view.error();
  return view.value_or(json());
}

TEST(SettingsLoad, FreshDataFolderGivesDefaultsAndWritesNothing) {
  TestApp t;
  const json view = load(t);
  EXPECT_EQ(view, json::parse(R"({
    "skyrimPath": "", "baseDirPath": "C:\\MorvikRP", "archivesPath": "", "activeServerId": null,
    "mo2Enabled": true, "isolatedGame": true, "discordPresence": true,
    "voice": {"voiceActivation": null, "voiceGainDb": null, "voiceInputDevice": null,
              "voiceOutputDevice": null, "voiceOutputVolume": null, "voiceThresholdDb": null},
    "multiServer": false, "servers": [], "discordUser": null})"));
  EXPECT_FALSE(std::filesystem::exists(t.settings_file()));

  ASSERT_TRUE(t.call("settings_save", {{"data", {{"mo2Enabled", false}}}}));
  EXPECT_EQ(stored(t)["mo2Enabled"], false);
#ifndef _WIN32
  // Windows files have no mode bits; what owner-only access gives there (a DACL for the user
  // alone) is checked in tests/platform/win32_files_test.cpp.
  struct stat info{};
  ASSERT_EQ(::stat(t.settings_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds session tokens";
#endif
}

// The files beside the settings file whose names start with `prefix`.
std::vector<std::filesystem::path> beside(TestApp& t, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(t.settings_file().parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(SettingsLoad, DamagedFilesAreKeptAsideAndReplacedByDefaults) {
  const std::string deep = "{\"gameSession\":\"s\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& content : {std::string("[]"), std::string("\"x\""), std::string("{\"skyrimPath\": \"D:/Gam"),
                                    std::string(), deep}) {
    TestApp t;
    write_file(t.settings_file(), content);
    EXPECT_EQ(load(t)["mo2Enabled"], true) << content.substr(0, 20);
    const auto kept = beside(t, "config.json.broken-");
    ASSERT_EQ(kept.size(), 1u) << content.substr(0, 20);
    EXPECT_EQ(read_file(kept[0]), content) << "the damaged file is kept as it was";
    EXPECT_THAT(read_file(t.app().log().file()), ::testing::HasSubstr("[settings] the settings file is damaged"));
    ASSERT_TRUE(t.call("settings_save", {{"data", json::object()}}));
    EXPECT_TRUE(stored(t).is_object()) << content.substr(0, 20);
    EXPECT_EQ(stored(t)["activeServerId"], "morvik-kveld");
  }
}

TEST(SettingsLoad, AnUnreadableFileGivesTheDefaults) {
  TestApp t;
  std::filesystem::create_directories(t.settings_file());  // a folder where the file should be
  const json view = load(t);
  EXPECT_EQ(view["mo2Enabled"], true);
  EXPECT_EQ(view["activeServerId"], nullptr);
  EXPECT_THAT(read_file(t.app().log().file()), ::testing::HasSubstr("[settings] cannot read the settings file"));
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"mo2Enabled", false}}}}));  // fails quietly, never throws
  EXPECT_EQ(t.app().settings().get("mo2Enabled"), false);
}

TEST(SettingsSave, FileFormatAndUnknownKeysSurvive) {
  TestApp t;
  write_file(t.settings_file(), R"({"foo": {"bar": [1, 2]}, "zeta": 1, "mo2Enabled": false})");
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"baseDirPath", "D:\\Games"}}}}));
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"archivesPath", "E:\\Archives"}}}}));
  const std::string text = read_file(t.settings_file());
  const json doc = json::parse(text);
  EXPECT_EQ(doc["foo"], json::parse(R"({"bar": [1, 2]})"));
  EXPECT_EQ(doc["mo2Enabled"], false);
  EXPECT_EQ(doc["baseDirPath"], "D:\\Games");
  EXPECT_EQ(text, doc.dump(2)) << "two-space indent, keys in byte order, no trailing newline";
  EXPECT_EQ(load(t)["baseDirPath"], "D:\\Games");
}

TEST(SettingsSave, OnlyPageKeysAndDerivedStore) {
  TestApp t;
  const auto game = t.dir() / "game";
  write_file(game / "SkyrimSE.exe", "MZ");
  write_file(game / "steam_api64.dll", "");
  write_file(t.dir() / "empty" / "readme.txt", "");

  ASSERT_TRUE(t.call("settings_save", {{"data", {{"skyrimPath", game.string()}, {"gameSession", "stolen"}}}}));
  EXPECT_EQ(stored(t)["gameStore"], "Steam");
  EXPECT_FALSE(stored(t).contains("gameSession"));

  // Only a non-writable key: nothing changes, but the file is still written.
  std::filesystem::remove(t.settings_file());
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"gameStore", "GOG"}}}}));
  EXPECT_EQ(stored(t)["gameStore"], "Steam");

  ASSERT_TRUE(t.call("settings_save", {{"data", {{"skyrimPath", (t.dir() / "empty").string()}}}}));
  EXPECT_EQ(stored(t)["gameStore"], "");

  t.app().settings().set("gameStore", "GOG");
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"skyrimPath", 42}}}}));
  EXPECT_EQ(stored(t)["skyrimPath"], 42);
  EXPECT_EQ(stored(t)["gameStore"], "GOG");
  EXPECT_EQ(load(t)["skyrimPath"], "") << "a wrong type reads as absent";

  for (const json& data : {json("text"), json(nullptr), json::array({1})}) {
    const auto r = t.call("settings_save", {{"data", data}});
    ASSERT_TRUE(r.has_value()) << data.dump();
    EXPECT_EQ(*r, nullptr);
  }
}

TEST(SettingsLoad, ServerListRefresh) {
  FakeHttpServer backend;
  std::string reply = "[]";
  int status = 200;
  backend.server().Get("/kveld/api/servers", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(reply, "application/json");
  });
  TestApp t(test::backend_at(backend.url("/kveld")));

  reply = "[]";
  json view = load(t);
  EXPECT_EQ(view["servers"], json::array());
  EXPECT_FALSE(std::filesystem::exists(t.settings_file())) << "an empty list changes nothing";

  reply = R"([{"id": "main", "name": "Morvik"}, {"id": "staff", "name": "Test"}])";
  view = load(t);
  EXPECT_EQ(view["activeServerId"], "main") << "an unknown active id falls back to the first server";
  EXPECT_EQ(view["multiServer"], true);
  EXPECT_EQ(view["servers"].size(), 2u);
  EXPECT_EQ(stored(t)["activeServerId"], "main");

  ASSERT_TRUE(t.call("settings_save", {{"data", {{"activeServerId", "staff"}}}}));
  EXPECT_EQ(load(t)["activeServerId"], "staff");

  for (const auto& [code, body] : std::vector<std::pair<int, std::string>>{{500, "[]"}, {200, "{}"}, {200, "[]"}, {200, "nope"}}) {
    status = code;
    reply = body;
    view = load(t);
    EXPECT_EQ(view["servers"].size(), 2u) << code << body;
    EXPECT_EQ(view["activeServerId"], "staff");
  }
}

TEST(SettingsLoad, ServerWithoutIdKeepsTheActiveId) {
  FakeHttpServer backend;
  backend.server().Get("/api/servers", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(["not an object", {"name": "no id"}])", "application/json");
  });
  TestApp t(test::backend_at(backend.url()));
  const json view = load(t);
  EXPECT_EQ(stored(t)["activeServerId"], "morvik-kveld");
  EXPECT_EQ(view["activeServerId"], nullptr) << "the first entry is active and has no id";
  EXPECT_EQ(view["servers"].size(), 2u);
}

TEST(SettingsLoad, DiscordUserNeedsASession) {
  TestApp t;
  t.app().settings().set("discordUser", {{"id", "1"}, {"username", "Hrodgar"}});
  EXPECT_EQ(load(t)["discordUser"], nullptr);
  t.app().settings().set("gameSession", "token");
  EXPECT_EQ(load(t)["discordUser"]["username"], "Hrodgar");
}

TEST(SettingsSave, FailedSaveKeepsFileAndMemory) {
  TestApp t;
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"archivesPath", "first"}}}}));
  const std::string before = read_file(t.settings_file());
  // A folder where the lock file should be makes the save fail.
  std::filesystem::remove(t.app().settings().lock_file());
  std::filesystem::create_directories(t.app().settings().lock_file());
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"archivesPath", "second"}}}}));
  EXPECT_EQ(read_file(t.settings_file()), before);
  EXPECT_EQ(t.app().settings().get_string("archivesPath"), "second");
  EXPECT_THAT(read_file(t.app().log().file()), ::testing::HasSubstr("[settings] could not save"));
  EXPECT_THAT(read_file(t.app().log().file()), ::testing::Not(::testing::HasSubstr("second")));

  std::filesystem::remove(t.app().settings().lock_file());
  t.app().settings().save();
  EXPECT_EQ(stored(t)["archivesPath"], "second") << "the failed change is written by the next save";
}

TEST(SettingsSave, ParallelSavesEndWithTheLastState) {
  TestApp t;
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      for (int n = 0; n < kWrites; ++n) {
        t.app().settings().set_many({{"writer" + std::to_string(i), n}, {"counter", i * kWrites + n}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const json doc = stored(t);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(doc["writer" + std::to_string(i)], kWrites - 1);
  EXPECT_EQ(doc, t.app().settings().snapshot());
  EXPECT_TRUE(beside(t, "config.json.tmp").empty());
}

TEST(SettingsSave, TwoStoresOnOneFileMergeTheirChanges) {
  // Two launcher processes, as far as the file is concerned: each store has its own lock handle.
  TestApp t;
  SettingsStore other(t.settings_file(), t.app().log());
  write_file(t.settings_file(), R"({"gameSession": "kept", "skyrimPath": "/games/skyrim"})");
  constexpr int kWrites = 60;
  std::thread first([&] {
    for (int n = 0; n < kWrites; ++n) t.app().settings().set("first", n);
  });
  std::thread second([&] {
    for (int n = 0; n < kWrites; ++n) other.set("second", n);
  });
  first.join();
  second.join();
  const json doc = stored(t);
  EXPECT_EQ(doc["first"], kWrites - 1);
  EXPECT_EQ(doc["second"], kWrites - 1);
  EXPECT_EQ(doc["gameSession"], "kept");
  EXPECT_EQ(doc["skyrimPath"], "/games/skyrim");

  other.remove("gameSession");  // a removal is a change too
  t.app().settings().set("first", -1);
  EXPECT_FALSE(stored(t).contains("gameSession"));
  EXPECT_EQ(stored(t)["first"], -1);
}

TEST(SettingsUpdate, ReadModifyWriteLosesNoConcurrentChange) {
  TestApp t;
  constexpr int kThreads = 6;
  constexpr int kUpdates = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      for (int n = 0; n < kUpdates; ++n) {
        t.app().settings().update([](json& doc) { doc["counter"] = doc.value("counter", 0) + 1; });
        t.app().settings().set("saver" + std::to_string(i), n);  // plain saves in between
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const json doc = stored(t);
  EXPECT_EQ(doc["counter"], kThreads * kUpdates);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(doc["saver" + std::to_string(i)], kUpdates - 1);

  EXPECT_THROW(t.app().settings().update([](json& document) {
    document["counter"] = -1;
    throw std::runtime_error("half-way");
  }),
               std::runtime_error);
  EXPECT_EQ(t.app().settings().get("counter"), kThreads * kUpdates) << "a change that throws changes nothing";
}

TEST(SettingsView, ASwitchIsOnOnlyWhenExactlyTrueAndEveryReadSeesTheLatestSave) {
  test::TestApp t;
  SettingsStore& store = t.app().settings();
  const SettingsView view(store);
  for (const auto& stored : {nlohmann::json("true"), nlohmann::json(1), nlohmann::json(nullptr), nlohmann::json(false)}) {
    store.set(std::string(settings_keys::kMo2Enabled), stored);
    store.set(std::string(settings_keys::kIsolatedGame), stored);
    EXPECT_FALSE(view.mo2_enabled()) << stored;
    EXPECT_FALSE(view.isolated_game()) << stored;
  }
  store.set(std::string(settings_keys::kMo2Enabled), true);
  store.set(std::string(settings_keys::kModpackState), "failed");
  store.set(std::string(settings_keys::kSkyrimPath), "C:/Gry/Skyrim Łukasza");
  EXPECT_TRUE(view.mo2_enabled());
  EXPECT_TRUE(view.modpack_failed());
  EXPECT_EQ(view.skyrim_path(), path_from_utf8("C:/Gry/Skyrim Łukasza"));
  store.set(std::string(settings_keys::kModpackState), "ready");
  EXPECT_FALSE(view.modpack_failed());
}

}  // namespace
}  // namespace morvik
