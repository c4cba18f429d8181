#include "game/game_folders.hpp"

#include <fstream>
#include <system_error>

#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "game/game_location.hpp"
#include "game/game_profile.hpp"
#include "game_settings/ini_file.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

constexpr std::string_view kOlderInstanceMarker = "morvik-kveld-instance.txt";
constexpr std::string_view kControlMap = "controlmap.txt";

// `name` inside `dir`, its letter case ignored as Windows does (the game writes "Skyrim.ini" where
// the profile keeps "skyrim.ini").
std::filesystem::path in_folder_any_case(const std::filesystem::path& dir, std::string_view name) {
  return resolve_for_write(dir, name).value_or(dir / path_from_utf8(name));
}

bool setting_is_true(App& app, std::string_view key) { return app.settings().get(key) == true; }


// Copies `from` to `to`, creating the folder; the error is the system's text.
std::expected<void, std::string> copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The player's own INI may be a link to where they keep it: copy what it points at.
  const auto real = std::filesystem::canonical(from, ec);
  return copy_file_whole(ec ? from : real, to);  // whole or not at all: a cut control map breaks the game's input
}

std::string normalised_for_overlap(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  std::string text = ec ? path_to_utf8(path) : path_to_utf8(canonical);
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return ascii_lower(text) + "/";
}

const IniChanges kBorderless = {{"Display", {{"bFull Screen", "0"}, {"bBorderless", "1"}}}};

void seed_prefs(App& app, const std::filesystem::path& source) {
  const auto target = profile_dir(app) / "skyrimprefs.ini";
  if (path_exists(target)) return;
  std::filesystem::path seed;
  if (path_exists(source / "Skyrim" / "SkyrimPrefs.ini")) {
    seed = source / "Skyrim" / "SkyrimPrefs.ini";
  } else if (auto found = find_game_ini(app)) {
    seed = *found;
  } else {
    app.log().write("[isolated] no source SkyrimPrefs.ini found to seed");
    return;
  }
  auto done = copy_into_place(seed, target);
  if (done) done = ini_write(target, kBorderless);
  app.log().write(done ? "[isolated] seeded profile SkyrimPrefs.ini from " + path_to_utf8(seed)
                       : "[isolated] could not seed SkyrimPrefs.ini: " + done.error());
}

// Steam's cloud and Bethesda.net would fight the profile's own INIs and saves.
void keep_profile_settings_local(App& app) {
  if (auto skyrim_ini = ensure_profile_ini(app, "skyrim.ini")) {
    const auto model = ini_read(*skyrim_ini);
    if (model && ini_get(*model, "Bethesda.net", "bEnablePlatform") != "0") {
      (void)ini_write(*skyrim_ini, {{"Bethesda.net", {{"bEnablePlatform", "0"}}}});  // best effort
    }
  }
  const auto settings_ini = profile_dir(app) / "settings.ini";
  const auto model = ini_read(settings_ini);
  if (!model || ini_get(*model, "General", "LocalSettings") != "true") {
    (void)ini_write(settings_ini, {{"General", {{"LocalSettings", "true"}, {"LocalSaves", "false"}}}});  // best effort
  }
}

// The profile file seeded if possible, else created empty; an existing file stays as it is.
std::expected<void, std::string> touch_profile_ini(App& app, std::string_view name) {
  const auto path = ensure_profile_ini(app, name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::ofstream touch(*path, std::ios::app);
  if (!touch) return std::unexpected("cannot create " + path_to_utf8(*path));
  return {};
}

}  // namespace

std::filesystem::path isolated_dir(App& app) { return path_from_utf8(install_base_dir(app)) / "skyrim"; }

std::filesystem::path profile_dir(App& app) {
  return path_from_utf8(install_base_dir(app)) / "profiles" / "MorvikRP";
}

bool is_copy_ready(App& app) {
  const auto copy = isolated_dir(app);
  if (!has_game_exe(copy)) return false;
  return !detect_runtime(copy) || path_exists(copy / kCopyCompleteMarker);
}

std::filesystem::path active_game_dir(App& app) {
  if (setting_is_true(app, settings_keys::kIsolatedGame) && is_copy_ready(app)) return isolated_dir(app);
  return path_from_utf8(app.settings().get_string(settings_keys::kSkyrimPath));
}

std::expected<std::filesystem::path, std::string> target_game_dir(App& app, std::string_view what) {
  std::filesystem::path candidate;
  if (!setting_is_true(app, settings_keys::kIsolatedGame)) {
    candidate = active_game_dir(app);
  } else if (is_copy_ready(app)) {
    candidate = isolated_dir(app);
  } else {
    return std::unexpected("Najpierw zainstaluj kopię gry. " + std::string(what) +
                           " musi znajdować się w oddzielnej kopii, a nie w oryginalnym Skyrimie.");
  }
  if (!has_game_exe(candidate)) {
    return std::unexpected(std::string("Nie znaleziono folderu gry. Zainstaluj kopię lub wskaż poprawny folder Skyrima."));
  }
  return candidate;
}

bool is_instance_folder(const std::filesystem::path& dir) {
  return path_exists(dir / kInstanceMarker) || path_exists(dir / kOlderInstanceMarker);
}

bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;  // no folder chosen is inside nothing
  const std::string first = normalised_for_overlap(a);
  const std::string second = normalised_for_overlap(b);
  return first.starts_with(second) || second.starts_with(first);
}

std::expected<std::filesystem::path, std::string> ensure_profile_ini(App& app, std::string_view name) {
  const auto target = profile_dir(app) / path_from_utf8(name);
  if (path_exists(target)) return target;
  std::vector<std::filesystem::path> seeds;
  if (auto profile = find_game_profile_dir(app)) seeds.push_back(in_folder_any_case(*profile, name));
  // Without a game folder there is no default to take: an empty path would mean the working folder.
  if (const auto game = active_game_dir(app); name == "skyrim.ini" && !game.empty()) {
    seeds.push_back(in_folder_any_case(game, "Skyrim_Default.ini"));
  }
  for (const auto& seed : seeds) {
    if (!path_exists(seed)) continue;
    if (auto copied = copy_into_place(seed, target); !copied) return std::unexpected(copied.error());
    return target;
  }
  return target;
}

void seed_profile_inis(App& app, const std::filesystem::path& source) {
  if (auto skyrim = ensure_profile_ini(app, "skyrim.ini"); !skyrim) {
    app.log().write("[isolated] could not seed Skyrim.ini: " + skyrim.error());
  }
  const auto custom = touch_profile_ini(app, "skyrimcustom.ini");
  if (!custom) app.log().write("[isolated] could not seed SkyrimCustom.ini: " + custom.error());
  seed_prefs(app, source);
}

void apply_game_defaults(App& app, const std::filesystem::path& game) {
  if (setting_is_true(app, settings_keys::kMo2Enabled) && !setting_is_true(app, settings_keys::kForcedDefaultsApplied)) {
    if (auto written = ini_write(profile_dir(app) / "skyrimprefs.ini", kBorderless); !written) {
      app.log().write("[defaults] could not write graphics defaults: " + written.error());
    } else {
      app.settings().set(std::string(settings_keys::kForcedDefaultsApplied), true);
      app.log().write("[defaults] forced borderless window mode into SkyrimPrefs.ini");
    }
  }
  write_controlmap_override(app, game);
  if (setting_is_true(app, settings_keys::kIsolatedGame) && game == isolated_dir(app)) {
    const auto ccc = game / "Skyrim.ccc";
    if (!path_exists(ccc) || file_size_or_none(ccc) != 0) {
      std::ofstream(ccc, std::ios::trunc);  // best effort: the game then loads no Creation Club plugins itself
    }
  }
  if (setting_is_true(app, settings_keys::kMo2Enabled)) keep_profile_settings_local(app);
}

void write_controlmap_override(App& app, const std::filesystem::path& game) {
  const auto target = controlmap_target(game);
  if (path_exists(target)) return;
  const auto written = copy_into_place(resource_folder(app) / kControlMap, target);
  app.log().write(written ? "[defaults] wrote controlmap override to " + path_to_utf8(target)
                          : "[defaults] could not write controlmap override: " + written.error());
}

std::filesystem::path controlmap_target(const std::filesystem::path& game) {
  // As the game folder spells it: a mod's interface/controls/pc is the same folder.
  const std::string relative = "Data/Interface/Controls/PC/" + std::string(kControlMap);
  return resolve_for_write(game, relative).value_or(game / path_from_utf8(relative));
}

std::filesystem::path resource_folder(App& app) {
  if (auto installed = app.folders().resource_dir(); installed && path_exists(*installed / kControlMap)) return *installed;
  return app.fallback_resource_dir();
}

}  // namespace morvik
