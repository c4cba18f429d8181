/*
 * Calls the launcher's graphics and hotkey commands by name and checks the JSON replies, the
 * stored settings and the files they change. Graphics values go into the INI files of the profile,
 * and the field of view is kept as a setting too. Hotkeys go into files of the game folder; while
 * a game process is listed they wait in a pending setting, and a later call writes them once the
 * process is gone. The steps inside a test build on one another, because each starts from the
 * files and settings the previous one left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings_keys.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The fields are separated by tabs: the event name, then its keyboard, mouse and gamepad codes,
// with 0xff for no key. Jump's 0x39 is key 57. Left Attack/Block has no keyboard key but mouse
// code 0x1, which the editor shows as 256 + 1 = 257.
const std::string kLauncherMap =
    "// launcher map\n"
    "Forward\t0x11\t0xff\t0xff\t1\t1\t0\t0x801\n"
    "Left Attack/Block\t0xff\t0x1\t0x0009\t1\t1\t1\t0x841\n"
    "Jump\t0x39\t0xff\t0x8000\t1\t1\t1\t0x801\n";

class Editors : public ::testing::Test {
 protected:
  // The isolated game is switched off, so the commands work on the folder in kSkyrimPath. The
  // profile folder is not created here; a test that needs it writes files into it.
  Editors() {
    test::write_file(game / "SkyrimSE.exe", "exe");
    test::write_file(t.dir() / "resources" / "controlmap.txt", kLauncherMap);
    t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                                 {std::string(settings_keys::kIsolatedGame), false},
                                 {std::string(settings_keys::kBaseDirPath), base.string()}});
  }
  // value() requires that the command itself went through. Refusals the tests expect arrive inside
  // the JSON, as a false "ok" or an "error" text.
  json call(std::string_view command, const json& args = json::object()) { return t.call(command, args).value(); }
  json setting(std::string_view key) { return t.app().settings().get(key); }

  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // profile in turn from base.
  test::TestApp t;
  const fs::path game = t.dir() / "Game";
  const fs::path base = t.dir() / "MorvikRP";
  const fs::path profile = base / "profiles" / "MorvikRP";
};

TEST_F(Editors, GraphicsAndTheFieldOfViewGoIntoTheProfile) {
  test::write_file(profile / "skyrimprefs.ini", "[Display]\r\nbFull Screen=1\r\niSize W=1280\r\n");
  test::write_file(profile / "skyrimcustom.ini", "[Display]\r\nfDefaultWorldFOV=75.0000\r\n");
  EXPECT_EQ(call("graphics_load")["fov"], 75) << "from the custom INI while nothing is chosen";

  // A rejected value writes nothing at all.
  const std::string before = test::read_file(profile / "skyrimprefs.ini");
  // The window mode is valid in both calls and only the second value is bad, so an unchanged file
  // shows that all values are checked before the first is written.
  EXPECT_EQ(call("graphics_save", {{"g", {{"windowMode", "borderless"}, {"fov", "wide"}}}})["ok"], false);
  EXPECT_EQ(call("graphics_save", {{"g", {{"windowMode", "borderless"}, {"width", 99999}}}})["ok"], false);
  EXPECT_EQ(test::read_file(profile / "skyrimprefs.ini"), before);

  // Numbers may arrive as text: "1920" is stored as 1920, and "95.6" is rounded to 96.
  const json g = {{"windowMode", "borderless"}, {"width", "1920"}, {"height", 1080}, {"aa", "fxaa"}, {"fov", "95.6"}};
  EXPECT_EQ(call("graphics_save", {{"g", g}}), (json{{"ok", true}}));
  EXPECT_THAT(test::read_file(profile / "skyrimprefs.ini"), HasSubstr("bBorderless=1\r\n"));
  // The field of view goes to both the world and the first-person key. The custom INI already
  // holds 75 and overrides skyrim.ini in the game, so it has to follow or the old value would win.
  EXPECT_THAT(test::read_file(profile / "skyrim.ini"), HasSubstr("fDefaultWorldFOV=96.0000"));
  EXPECT_THAT(test::read_file(profile / "skyrim.ini"), HasSubstr("fDefault1stPersonFOV=96.0000"));
  EXPECT_THAT(test::read_file(profile / "skyrimcustom.ini"), HasSubstr("fDefaultWorldFOV=96.0000"));
  EXPECT_EQ(setting(settings_keys::kFov), 96);

  const json loaded = call("graphics_load");
  EXPECT_EQ(loaded["windowMode"], "borderless");
  EXPECT_EQ(loaded["width"], 1920);
  EXPECT_EQ(loaded["aa"], "fxaa");
  EXPECT_EQ(loaded["fov"], 96);
  EXPECT_EQ(loaded["exists"], true);
  // A field of view out of range is limited instead of refused: 150 becomes 140, while a width of
  // 99999 above was an error.
  EXPECT_EQ(call("graphics_save_fov", {{"v", 150}}), (json{{"ok", true}}));
  EXPECT_THAT(test::read_file(profile / "skyrim.ini"), HasSubstr("fDefaultWorldFOV=140.0000"));

  // Settings that cannot be written do not cost the field of view.
  fs::rename(profile / "skyrimprefs.ini", t.dir() / "prefs.ini");
  // A folder in the file's place makes writing fail whatever the user's rights are. The reply is
  // then negative, yet the new field of view must already be stored.
  fs::create_directories(profile / "skyrimprefs.ini");
  EXPECT_EQ(call("graphics_save", {{"g", {{"windowMode", "windowed"}, {"fov", 100}}}})["ok"], false);
  EXPECT_EQ(setting(settings_keys::kFov), 100);
  fs::remove(profile / "skyrimprefs.ini");
  fs::rename(t.dir() / "prefs.ini", profile / "skyrimprefs.ini");

  // Without a profile only the choice is kept.
  fs::remove_all(profile);
  // Saving succeeds and does not create a profile just to hold the INI file.
  EXPECT_EQ(call("graphics_save_fov", {{"v", 70}}), (json{{"ok", true}}));
  EXPECT_EQ(setting(settings_keys::kFov), 70);
  EXPECT_FALSE(fs::exists(profile / "skyrim.ini"));
  EXPECT_EQ(call("graphics_load")["exists"], false);
}

// The client's file notes the value set in the game (fov) and the launcher's value it last knew
// (fovLauncher). The in-game value is adopted only if fovLauncher still equals the launcher's
// setting: 80 equals 80, so 100 is taken; later 100 is not 90, so 120 is ignored.
TEST_F(Editors, AFieldOfViewChangedInTheGameIsTakenUnlessTheLauncherChangedToo) {
  test::write_file(profile / "skyrimprefs.ini", "[Display]\r\n");
  t.app().settings().set(std::string(settings_keys::kFov), 80);
  // Through MO2 the client writes into MO2's overwrite folder, which wins over the game's copy.
  test::write_file(base / "overwrite" / "Platform" / "PluginsNoLoad" / "chat-settings-no-load.js", R"(//{"fov":100,"fovLauncher":80})");
  // The two files carry different values, 100 and 110, so the result tells which one was read.
  // Both hold JSON behind a leading "//", which the reader has to skip.
  test::write_file(game / "Data" / "Platform" / "PluginsNoLoad" / "chat-settings-no-load.js", R"(//{"fov":110,"fovLauncher":80})");
  EXPECT_EQ(call("graphics_load")["fov"], 100);
  EXPECT_THAT(test::read_file(t.app().data_dir() / "install.log"), HasSubstr("[fov] adopted in-game value 100"));
  EXPECT_THAT(test::read_file(profile / "skyrim.ini"), HasSubstr("fDefaultWorldFOV=100.0000"));

  // The player picked 90 in the launcher after the client last saw 100: the launcher wins.
  EXPECT_EQ(call("graphics_save_fov", {{"v", 90}})["ok"], true);
  test::write_file(base / "overwrite" / "Platform" / "PluginsNoLoad" / "chat-settings-no-load.js", R"(//{"fov":120,"fovLauncher":100})");
  EXPECT_EQ(call("graphics_load")["fov"], 90);

  // Without MO2 the game's file is read; a broken one adopts nothing.
  t.app().settings().set(std::string(settings_keys::kMo2Enabled), false);
  // kMo2Enabled was not set until now and the overwrite folder was read, so MO2 counts as enabled
  // by default and had to be switched off to reach this file.
  test::write_file(game / "Data" / "Platform" / "PluginsNoLoad" / "chat-settings-no-load.js", "//{broken");
  EXPECT_EQ(call("graphics_load")["fov"], 90);
}

TEST_F(Editors, ClientHotkeysWaitWhileTheGameRuns) {
  const fs::path file = game / "Data" / "Platform" / "Plugins" / "skymp5-client-settings.txt";
  test::write_file(file, R"({"server":"kept","altInteractKeyCode":5})");
  // Unusable codes are dropped one by one without failing the save: "x" leaves the list, 0 does
  // not replace the stored 5, and 1.5 adds no key.
  const json saved = call("hotkeys_save", {{"h", {{"chatFocus", {28, "x", 53}}, {"freeCursor", 59}, {"altInteract", 0}, {"hideUi", 1.5}}}});
  EXPECT_EQ(saved, (json{{"ok", true}, {"path", file.string()}}));
  // The unrelated "server" key must survive, because the file is shared with the client's other
  // settings. A list is stored under a name ending in KeyCodes, a single key under one ending in
  // KeyCode.
  EXPECT_EQ(json::parse(test::read_file(file)),
            (json{{"server", "kept"}, {"altInteractKeyCode", 5}, {"chatFocusKeyCodes", {28, 53}}, {"freeCursorKeyCode", 59}}));
  EXPECT_THAT(test::read_file(file), HasSubstr("\n  \"altInteractKeyCode\": 5"));

  t.add_process(4242, "SkyrimSE.exe");
  const std::string before = test::read_file(file);
  EXPECT_EQ(call("hotkeys_save", {{"h", {{"freeCursor", 60}}}})["deferred"], true);
  EXPECT_EQ(test::read_file(file), before);
  // Loading lays the waiting change over the file: 60 comes from the pending setting, 28 and 53
  // from the file, and an action bound in neither is null.
  const json shown = call("hotkeys_load");
  EXPECT_EQ(shown["freeCursor"], 60);
  EXPECT_EQ(shown["chatFocus"], json({28, 53}));
  EXPECT_EQ(shown["voicePtt"], nullptr);

  t.end_process(4242);
  // The save brings no keys of its own, yet it writes the waiting 60 now that the process is gone,
  // and clears the pending setting.
  EXPECT_EQ(call("hotkeys_save", {{"h", json::object()}})["ok"], true);
  EXPECT_EQ(json::parse(test::read_file(file))["freeCursorKeyCode"], 60);
  EXPECT_EQ(setting(settings_keys::kPendingClientHotkeys), nullptr);
}

TEST_F(Editors, GameHotkeysGoIntoTheOverrideAndTheCustomMap) {
  // No override yet: the launcher's own map answers; a mod's lower-case folder is the same folder.
  fs::create_directories(game / "data" / "interface" / "controls" / "pc");
  const fs::path override_file = game / "data" / "interface" / "controls" / "pc" / "controlmap.txt";
  // The keys come from the launcher's map while "path" and "exists" describe the override that is
  // still missing. The reply has 24 events even though this map has three, and those without a
  // line are null.
  json loaded = call("game_hotkeys_load");
  EXPECT_EQ(loaded["path"], override_file.string());
  EXPECT_EQ(loaded["exists"], false);
  EXPECT_EQ(loaded["keys"]["Left Attack/Block"], 257);
  EXPECT_EQ(loaded["keys"]["Sneak"], nullptr);
  EXPECT_EQ(loaded["keys"].size(), 24u);

  // The custom map binds Forward (the first event) on the keyboard.
  const std::string custom("\x02\x00\x08\x00\x00\x00\x00\x11", 8);
  test::write_file(game / "ControlMap_Custom.txt", custom);
  // Forward's 44 becomes 0x2c. The other entries must leave the map as it was: "Skok" is no event
  // in it, Sneak has no line to edit, and -4294967295 would turn into key 1 if it were cut to 32
  // bits, so it has to be refused before any narrowing.
  const json keys = {{"Forward", 44}, {"Left Attack/Block", 257}, {"Skok", 57}, {"Jump", -4294967295LL}, {"Sneak", 255}};
  EXPECT_EQ(call("game_hotkeys_save", {{"keys", keys}}), (json{{"ok", true}, {"path", override_file.string()}}));
  EXPECT_EQ(test::read_file(override_file),
            "// launcher map\nForward\t0x2c\t0xff\t0xff\t1\t1\t0\t0x801\nLeft Attack/Block\t0xff\t0x1\t0x0009\t1\t1\t1\t0x841\n"
            "Jump\t0x39\t0xff\t0x8000\t1\t1\t1\t0x801\n");
  EXPECT_EQ(test::read_file(game / "ControlMap_Custom.txt"), std::string("\x02\x00\x08\x00\x00\x00\x00\x2c", 8));

  // While the game runs the change waits, shows in the editor, and lands once the game is gone.
  t.add_process(7, "skse64_loader.exe");
  EXPECT_EQ(call("game_hotkeys_save", {{"keys", {{"Jump", 58}}}})["deferred"], true);
  EXPECT_THAT(test::read_file(override_file), HasSubstr("Jump\t0x39"));
  EXPECT_EQ(call("game_hotkeys_load")["keys"]["Jump"], 58);
  t.end_process(7);
  // Loading is enough to write the waiting change: 58 appears in the file as 0x3a and the pending
  // setting is cleared.
  EXPECT_EQ(call("game_hotkeys_load")["keys"]["Jump"], 58);
  EXPECT_THAT(test::read_file(override_file), HasSubstr("Jump\t0x3a\t0xff"));
  EXPECT_EQ(setting(settings_keys::kPendingGameHotkeys), nullptr);

  // With no map to edit nothing is written: an empty override would unbind every key.
  fs::remove(override_file);
  fs::remove(t.dir() / "resources" / "controlmap.txt");
  // The expected text is Polish for "Cannot read the control map".
  EXPECT_THAT(call("game_hotkeys_save", {{"keys", keys}})["error"].get<std::string>(), HasSubstr("Nie można odczytać mapy sterowania"));
  EXPECT_FALSE(fs::exists(override_file));

  t.app().settings().set(std::string(settings_keys::kSkyrimPath), "");
  EXPECT_EQ(call("game_hotkeys_save", {{"keys", keys}})["error"], "Skyrim path is not configured yet");
  EXPECT_EQ(call("game_hotkeys_load")["path"], nullptr);
}

}  // namespace
}  // namespace morvik
