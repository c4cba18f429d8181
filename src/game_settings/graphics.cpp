#include "game_settings/graphics.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "common/text.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;

struct Setting {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};

struct Option {
  std::string_view name;
  std::vector<Setting> settings;
};

struct Choice {
  std::string_view member;
  std::vector<Option> options;
};

std::vector<Setting> decals(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                            std::string_view e, std::string_view f) {
  return {{"Decals", "bDecals", a},           {"Decals", "bSkinnedDecals", b},        {"Decals", "uMaxDecals", c},
          {"Decals", "uMaxSkinDecals", d},    {"Decals", "iMaxDecalsPerFrame", e},    {"Decals", "iMaxSkinDecalsPerFrame", f}};
}

std::vector<Setting> distance(std::string_view tree, std::string_view level0, std::string_view level1,
                              std::string_view maximum, std::string_view split, std::string_view fade1,
                              std::string_view fade2) {
  return {{"TerrainManager", "fTreeLoadDistance", tree},     {"TerrainManager", "fBlockLevel0Distance", level0},
          {"TerrainManager", "fBlockLevel1Distance", level1}, {"TerrainManager", "fBlockMaximumDistance", maximum},
          {"TerrainManager", "fSplitDistanceMult", split},   {"Display", "fMeshLODLevel1FadeDist", fade1},
          {"Display", "fMeshLODLevel2FadeDist", fade2}};
}

std::vector<Setting> fade(std::string_view objects, std::string_view actors, std::string_view items) {
  return {{"LOD", "fLODFadeOutMultObjects", objects}, {"LOD", "fLODFadeOutMultActors", actors}, {"LOD", "fLODFadeOutMultItems", items}};
}

const std::vector<Choice>& choices() {
  static const std::vector<Choice> table = {
      {"texQuality",
       {{"high", {{"Display", "iTexMipMapSkip", "0"}}},
        {"medium", {{"Display", "iTexMipMapSkip", "1"}}},
        {"low", {{"Display", "iTexMipMapSkip", "2"}}}}},
      {"aa",
       {{"taa", {{"Display", "bUseTAA", "1"}, {"Display", "bFXAAEnabled", "0"}}},
        {"fxaa", {{"Display", "bUseTAA", "0"}, {"Display", "bFXAAEnabled", "1"}}},
        {"off", {{"Display", "bUseTAA", "0"}, {"Display", "bFXAAEnabled", "0"}}}}},
      {"shadowQuality",
       {{"ultra", {{"Display", "iShadowMapResolution", "4096"}, {"Display", "fShadowDistance", "10000"}}},
        {"high", {{"Display", "iShadowMapResolution", "2048"}, {"Display", "fShadowDistance", "8000"}}},
        {"medium", {{"Display", "iShadowMapResolution", "2048"}, {"Display", "fShadowDistance", "3000"}}},
        {"low", {{"Display", "iShadowMapResolution", "1024"}, {"Display", "fShadowDistance", "3000"}}}}},
      {"decals",
       {{"high", decals("1", "1", "1000", "100", "100", "25")},
        {"medium", decals("1", "1", "100", "35", "10", "3")},
        {"off", decals("0", "0", "0", "0", "0", "0")}}},
      {"godrays",
       {{"high", {{"Display", "bVolumetricLightingEnable", "1"}, {"Display", "iVolumetricLightingQuality", "2"}}},
        {"medium", {{"Display", "bVolumetricLightingEnable", "1"}, {"Display", "iVolumetricLightingQuality", "1"}}},
        {"low", {{"Display", "bVolumetricLightingEnable", "1"}, {"Display", "iVolumetricLightingQuality", "0"}}},
        {"off", {{"Display", "bVolumetricLightingEnable", "0"}}}}},
      {"distantDetail",
       {{"ultra", distance("75000", "60000", "90000", "250000", "1.5", "999999", "999999")},
        {"high", distance("75000", "35000", "70000", "250000", "1.5", "999999", "999999")},
        {"medium", distance("75000", "20000", "32000", "100000", "1.1", "6000", "3000")},
        {"low", distance("12500", "15000", "25000", "100000", "0.5", "4000", "1600")}}},
      {"objectFade", {{"high", fade("9", "9", "6")}, {"medium", fade("7", "7", "3")}, {"low", fade("5", "5", "1.5")}}},
  };
  return table;
}

struct Switch {
  std::string_view member;
  std::vector<Setting> keys;  // the first decides on load
};

const std::vector<Switch>& switches() {
  static const std::vector<Switch> table = {
      {"ssr", {{"Display", "bScreenSpaceReflectionEnabled", ""}}},
      {"ao", {{"Display", "bSAOEnable", ""}}},
      {"precip", {{"Display", "bUsePrecipitationOcclusion", ""}}},
      {"snow", {{"Display", "bEnableImprovedSnow", ""}}},
      {"lensFlare", {{"Imagespace", "bLensFlare", ""}, {"Display", "bIBLFEnable", ""}}},
      {"hdr64", {{"Display", "bUse64bitsHDRRenderTarget", ""}}},
  };
  return table;
}

std::optional<double> decimal(std::string_view text) {
  text = trim_blanks(text);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A whole number from the page: a number or a text holding one.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) return static_cast<long long>(number);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim_blanks(value.get_ref<const std::string&>());
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

void add(IniChanges& changes, std::string_view section, std::string_view key, std::string value) {
  for (auto& entry : changes) {
    if (entry.section == section) {
      entry.values.emplace_back(std::string(key), std::move(value));
      return;
    }
  }
  changes.push_back(IniSectionChanges{std::string(section), {{std::string(key), std::move(value)}}});
}

}  // namespace

std::optional<int> check_fov(const Json& value) {
  std::optional<double> number;
  if (value.is_number()) number = value.get<double>();
  if (value.is_string()) number = decimal(value.get_ref<const std::string&>());
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double rounded = std::round(*number);
  return static_cast<int>(std::clamp(rounded, 60.0, 140.0));
}

std::string fov_ini_text(int fov) { return std::to_string(fov) + ".0000"; }

std::optional<int> ini_fov(const std::optional<IniModel>& custom, const std::optional<IniModel>& skyrim) {
  for (const auto* model : {&custom, &skyrim}) {
    if (!*model) continue;
    const auto text = ini_get(**model, "Display", "fDefaultWorldFOV");
    if (!text) continue;
    if (const auto number = decimal(*text)) return check_fov(Json(*number));
  }
  return std::nullopt;
}

Json read_graphics(const IniModel& prefs, const IniModel& skyrim) {
  const auto lookup = [&](std::string_view section, std::string_view key) {
    auto value = ini_get(prefs, section, key);
    return value ? value : ini_get(skyrim, section, key);
  };
  Json g = Json::object();
  const auto full = lookup("Display", "bFull Screen");
  const auto borderless = lookup("Display", "bBorderless");
  g["windowMode"] = full == "1" ? "fullscreen" : (!borderless || *borderless == "1") ? "borderless" : "windowed";
  for (const auto& [member, key] : {std::pair<const char*, const char*>{"width", "iSize W"}, {"height", "iSize H"}}) {
    const auto value = lookup("Display", key);
    const auto number = value ? whole_number(Json(*value)) : std::nullopt;
    g[member] = number ? Json(*number) : Json();
  }
  g["invertY"] = lookup("Controls", "bInvertY") == "1";
  for (const Choice& choice : choices()) {
    const Option* best = &choice.options.front();
    double best_score = -1;
    for (const Option& option : choice.options) {
      int matches = 0;
      for (const Setting& setting : option.settings) {
        const auto found = lookup(setting.section, setting.key);
        const auto have = found ? decimal(*found) : std::nullopt;
        const auto want = decimal(setting.value);
        if (have && want && *have == *want) ++matches;
      }
      const double score = static_cast<double>(matches) / static_cast<double>(option.settings.size());
      if (score > best_score) {
        best_score = score;
        best = &option;
      }
    }
    g[std::string(choice.member)] = best->name;
  }
  for (const Switch& entry : switches()) {
    const auto value = lookup(entry.keys.front().section, entry.keys.front().key);
    g[std::string(entry.member)] = !(value && *value == "0");
  }
  return g;
}

std::expected<IniChanges, std::string> graphics_changes(const Json& g) {
  IniChanges changes;
  if (!g.is_object()) return changes;
  const std::string mode = g.value("windowMode", Json()).is_string() ? g["windowMode"].get<std::string>() : "";
  add(changes, "Display", "bFull Screen", mode == "fullscreen" ? "1" : "0");
  add(changes, "Display", "bBorderless", mode == "borderless" ? "1" : "0");
  for (const auto& [member, key] : {std::pair<const char*, const char*>{"width", "iSize W"}, {"height", "iSize H"}}) {
    if (!g.contains(member) || g[member].is_null() || (g[member].is_string() && trim_blanks(g[member].get<std::string>()).empty())) {
      continue;  // left as it is
    }
    const auto number = whole_number(g[member]);
    if (!number || *number < 320 || *number > 16384) {
      return std::unexpected("Szerokość i wysokość obrazu muszą być liczbami całkowitymi od 320 do 16384.");
    }
    add(changes, "Display", key, std::to_string(*number));
  }
  add(changes, "Controls", "bInvertY", g.value("invertY", Json()) == true ? "1" : "0");
  for (const Choice& choice : choices()) {
    const auto it = g.find(choice.member);
    if (it == g.end() || !it->is_string()) continue;
    for (const Option& option : choice.options) {
      if (option.name != it->get_ref<const std::string&>()) continue;
      for (const Setting& setting : option.settings) add(changes, setting.section, setting.key, std::string(setting.value));
    }
  }
  for (const Switch& entry : switches()) {
    const auto it = g.find(entry.member);
    if (it == g.end() || !it->is_boolean()) continue;
    for (const Setting& key : entry.keys) add(changes, key.section, key.key, it->get<bool>() ? "1" : "0");
  }
  return changes;
}

std::optional<ClientFov> parse_client_fov(std::string_view text) {
  while (text.starts_with("//")) text.remove_prefix(2);
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto in_game = doc.contains("fov") ? check_fov(doc["fov"]) : std::nullopt;
  if (!in_game) return std::nullopt;
  const auto launcher = doc.contains("fovLauncher") ? check_fov(doc["fovLauncher"]) : std::nullopt;
  return ClientFov{.in_game = *in_game, .launcher = launcher.value_or(0)};
}

int fov_in_use(const nlohmann::json& chosen, const std::filesystem::path& profile) {
  if (const auto fov = check_fov(chosen)) return *fov;
  return ini_fov(ini_read(profile / "skyrimcustom.ini"), ini_read(profile / "skyrim.ini")).value_or(kDefaultFov);
}

}  // namespace morvik
