/*
 * Checks the translation between the settings page's JSON and the game's ini values in both
 * directions. read_graphics picks for a choice the option whose listed values fit best, and
 * graphics_changes turns choices into a change list. The round trip sends that list through
 * ini_apply and ini_parse before reading it again. Field of view is tested apart, with its limits,
 * its ini text and the client's own file.
 */
#include "game_settings/graphics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvik {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The value a change list gives a key ("" when it does not name it).
std::string changed(const IniChanges& changes, std::string_view section, std::string_view key) {
  // Names are compared with their letter case, and the first match in list order is returned.
  // ini_apply lets the last one win, so a key listed twice would show its earlier value here.
  for (const auto& entry : changes) {
    if (entry.section != section) continue;
    for (const auto& [name, value] : entry.values) {
      if (name == key) return value;
    }
  }
  return "";
}

TEST(Graphics, LoadPicksTheBestMatchingOptionComparingNumbers) {
  // The values fit no single option cleanly: TAA and FXAA are both on, and the shadow map size and
  // the shadow distance belong to different options. This brings out the tie rule, by which the
  // earlier option stays.
  const IniModel prefs = ini_parse(
      "[Display]\nbFull Screen=0\nbUseTAA=1\nbFXAAEnabled=1\niShadowMapResolution=2048\nfShadowDistance=5000\n"
      "fMeshLODLevel1FadeDist=4000.0\nfMeshLODLevel2FadeDist=1600\nbIBLFEnable=0\nbSAOEnable=0\n"
      "[TerrainManager]\nfTreeLoadDistance=12500\nfBlockLevel0Distance=15000\nfBlockLevel1Distance=25000\n"
      "fBlockMaximumDistance=100000\nfSplitDistanceMult=0.5\n"
      "[Imagespace]\nbLensFlare=1\n");
  // iSize W stands only in this second model, which shows the fallback. iSize H is in neither, so
  // the height comes out as null and not as a made-up default.
  const IniModel skyrim = ini_parse("[Display]\niSize W=2560\n[Controls]\nbInvertY=1\n");
  const json g = read_graphics(prefs, skyrim);
  EXPECT_EQ(g["windowMode"], "borderless") << "bBorderless absent and not full screen";
  EXPECT_EQ(g["width"], 2560) << "from Skyrim.ini when SkyrimPrefs.ini lacks it";
  EXPECT_EQ(g["height"], nullptr);
  EXPECT_EQ(g["invertY"], true);
  EXPECT_EQ(g["aa"], "taa") << "taa and fxaa both half: the earlier stays";
  EXPECT_EQ(g["shadowQuality"], "high") << "2048 and 5000: high and medium both half";
  EXPECT_EQ(g["distantDetail"], "low") << "4000.0 equals the listed 4000";
  EXPECT_EQ(g["texQuality"], "high") << "nothing matches: the first option";
  EXPECT_EQ(g["lensFlare"], true) << "only [Imagespace] bLensFlare decides";
  EXPECT_EQ(g["ao"], false);
  EXPECT_EQ(g["snow"], true) << "absent counts as on";
  // Windowed needs bBorderless written out as 0, because a missing key reads as borderless.
  EXPECT_EQ(read_graphics(ini_parse("[Display]\nbFull Screen=0\nbBorderless=0\n"), {})["windowMode"], "windowed");
}

TEST(Graphics, SaveWritesEachPresetAndRefusesWhatCannotBeASetting) {
  // The types are mixed on purpose: width is text and height a number, and both end as plain
  // digits. ssr holds the text "yes", which is no switch value, so it is left out while the rest
  // is still saved.
  const json g = {{"windowMode", "fullscreen"}, {"width", "1920"},   {"height", 1080},       {"invertY", false},
                  {"texQuality", "low"},        {"aa", "fxaa"},      {"shadowQuality", "ultra"}, {"decals", "off"},
                  {"godrays", "off"},           {"distantDetail", "medium"}, {"objectFade", "low"},
                  {"lensFlare", false},         {"hdr64", true},     {"ssr", "yes"}};
  const auto changes = graphics_changes(g).value();
  // lensFlare writes two keys, [Imagespace] bLensFlare and [Display] bIBLFEnable, though only the
  // first decides when loading.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> expected = {
      {"Display", "bFull Screen", "1"},           {"Display", "bBorderless", "0"},
      {"Display", "iSize W", "1920"},             {"Display", "iSize H", "1080"},
      {"Controls", "bInvertY", "0"},              {"Display", "iTexMipMapSkip", "2"},
      {"Display", "bUseTAA", "0"},                {"Display", "bFXAAEnabled", "1"},
      {"Display", "iShadowMapResolution", "4096"}, {"Display", "fShadowDistance", "10000"},
      {"Decals", "uMaxDecals", "0"},              {"Decals", "iMaxSkinDecalsPerFrame", "0"},
      {"Display", "bVolumetricLightingEnable", "0"}, {"TerrainManager", "fSplitDistanceMult", "1.1"},
      {"Display", "fMeshLODLevel2FadeDist", "3000"}, {"LOD", "fLODFadeOutMultItems", "1.5"},
      {"Imagespace", "bLensFlare", "0"},          {"Display", "bIBLFEnable", "0"},
      {"Display", "bUse64bitsHDRRenderTarget", "1"}};
  // Keys are looked up one by one, so additional entries in the change list do not fail this
  // check.
  for (const auto& [section, key, value] : expected) EXPECT_EQ(changed(changes, section, key), value) << key;
  EXPECT_EQ(changed(changes, "Display", "iVolumetricLightingQuality"), "") << "off names only the switch";
  EXPECT_EQ(changed(changes, "Display", "bScreenSpaceReflectionEnabled"), "") << "a switch must be true or false";

  // 100 lies below the range and 20000 above it, the third has a line break inside, 1920.5 is not
  // whole and "abc" is no number. A bad size fails the whole call, unlike a bad switch value,
  // which is only dropped.
  for (const json& size : {json(100), json("20000"), json("19\n20"), json(1920.5), json("abc")}) {
    EXPECT_THAT(graphics_changes({{"width", size}}).error(), HasSubstr("od 320 do 16384")) << size.dump();
  }
  // An empty width means no change and is not an error. An unknown aa option does not fail the
  // call either.
  EXPECT_EQ(changed(graphics_changes({{"width", ""}, {"aa", "smaa\n[x]"}}).value(), "Display", "iSize W"), "");
}

TEST(Graphics, EveryOptionReadsBackAsItWasSaved) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"texQuality", {"high", "medium", "low"}},
      {"aa", {"taa", "fxaa", "off"}},
      {"shadowQuality", {"ultra", "high", "medium", "low"}},
      {"decals", {"high", "medium", "off"}},
      {"godrays", {"high", "medium", "low", "off"}},
      {"distantDetail", {"ultra", "high", "medium", "low"}},
      {"objectFade", {"high", "medium", "low"}}};
  for (const auto& [choice, names] : options) {
    for (const auto& name : names) {
      // Starting from empty text leaves only this choice's keys in the file. Two options that
      // wrote the same values would tie, the earlier would win, and the later name would not come
      // back.
      const std::string text = ini_apply("", graphics_changes({{choice, name}}).value());
      EXPECT_EQ(read_graphics(ini_parse(text), {})[choice], name) << choice << " " << name;
    }
  }
  for (const char* mode : {"fullscreen", "borderless", "windowed"}) {
    const std::string text = ini_apply("", graphics_changes({{"windowMode", mode}}).value());
    EXPECT_EQ(read_graphics(ini_parse(text), {})["windowMode"], mode);
  }
  for (const char* name : {"ssr", "ao", "precip", "snow", "lensFlare", "hdr64"}) {
    // Off has to be written out as well: snow, for one, counts as on when its key is absent, so
    // leaving the key out would turn it on again.
    for (const bool on : {true, false}) {
      const std::string text = ini_apply("", graphics_changes({{name, on}}).value());
      EXPECT_EQ(read_graphics(ini_parse(text), {})[name], on) << name;
    }
  }
}

TEST(Graphics, FieldOfViewValues) {
  struct Case {
    json value;
    std::optional<int> fov;
  };
  // Values are rounded and held between 60 and 140: 95.6 gives 96, 150 is lowered to 140 and 59.4
  // is lifted to 60. Text may have spaces around the number, while infinity, null and booleans
  // give nothing.
  for (const Case& c : {Case{150, 140}, Case{"95.6", 96}, Case{59.4, 60}, Case{" 90 ", 90}, Case{"abc", std::nullopt},
                        Case{"inf", std::nullopt}, Case{json(), std::nullopt}, Case{true, std::nullopt}}) {
    EXPECT_EQ(check_fov(c.value), c.fov) << c.value.dump();
  }
  EXPECT_EQ(fov_ini_text(96), "96.0000");
  // The first model names the key but its value is no number, so the second one is asked, and 85.5
  // rounds up to 86.
  EXPECT_EQ(ini_fov(ini_parse("[Display]\nfDefaultWorldFOV=bad\n"), ini_parse("[Display]\nfDefaultWorldFOV=85.5000\n")), 86);
  EXPECT_EQ(ini_fov(std::nullopt, std::nullopt), std::nullopt);

  // The client's file is JSON behind leading slashes, four here and two below. The limit of 140
  // applies to its value too, and a number may come as text.
  const auto client = parse_client_fov(R"(////{"fov": 200, "fovLauncher": "80"})");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->in_game, 140);
  EXPECT_EQ(client->launcher, 80);
  // A missing launcher value reads as 0, but a missing fov, as in the last check, leaves no result
  // at all.
  EXPECT_EQ(parse_client_fov(R"(//{"fov": 100})")->launcher, 0);
  EXPECT_FALSE(parse_client_fov("//{broken"));
  EXPECT_FALSE(parse_client_fov(R"(//{"fovLauncher": 80})"));
}

}  // namespace
}  // namespace morvik
