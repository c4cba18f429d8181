#include "game/isolated_copy.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "common/disk_space.hpp"
#include "common/known_game_files.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// How often the copy reports its progress at most.
constexpr auto kLineInterval = std::chrono::milliseconds(100);

constexpr std::array<std::string_view, 14> kRootFiles = {
    "SkyrimSE.exe",     "SkyrimSELauncher.exe",      "bink2w64.dll",           "ControlMap_Custom.txt",
    "steam_api64.dll",  "Galaxy64.dll",              "goggame-1711230643.hashdb", "goggame-1711230643.info",
    "High.ini",         "Medium.ini",                "Low.ini",                "Ultra.ini",
    "Skyrim_Default.ini", "Skyrim/SkyrimPrefs.ini"};

// Whether `lower` is a vanilla plugin's own file of another kind: "skyrim_english.strings" for
// "skyrim.esm".
bool belongs_to_vanilla_plugin(std::string_view lower) {
  return std::ranges::any_of(kVanillaPlugins, [&](std::string_view plugin) {
    return lower.starts_with(std::string(plugin.substr(0, plugin.rfind('.'))) + "_");
  });
}

// The regular files directly in `dir` (links are never followed out of the game folder), in
// listing order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The entry's own type as the listing gave it: no stat per file for the usual case.
    std::error_code link_error;
    std::error_code type_error;
    if (!it->is_symlink(link_error) && !link_error && it->is_regular_file(type_error) && !type_error) {
      names.push_back(path_to_utf8(it->path().filename()));
    }
  }
  return names;
}

bool is_vanilla_archive(const std::string& lower) {
  if (lower.starts_with("skyrim - ") || lower == "_resourcepack.bsa" || lower == "marketplacetextures.bsa" ||
      (lower.size() == 10 && lower.starts_with("skyrim"))) {
    return true;
  }
  const std::string stem = lower.substr(0, lower.size() - 4);
  return is_vanilla_plugin(stem + ".esm") || is_vanilla_plugin(stem + ".esl");
}



}  // namespace

std::vector<std::string> vanilla_files(const fs::path& source) {
  std::vector<std::string> list;
  for (const auto name : kRootFiles) {
    const auto found = resolve_existing(source, name);
    std::error_code ec;
    if (!found || !fs::is_regular_file(fs::symlink_status(*found, ec))) continue;
    const fs::path relative = found->lexically_relative(source);
    // Skyrim/SkyrimPrefs.ini only from a real folder of the game, never through a link out of it.
    if (relative.has_parent_path() && !is_directory_no_follow(found->parent_path())) continue;
    list.push_back(path_to_generic_utf8(relative));
  }
  const auto data = resolve_existing(source, "Data");
  if (!data || !is_directory_no_follow(*data)) return list;
  const std::string data_name = path_to_utf8(data->filename());
  for (const std::string& name : files_in(*data)) {
    const std::string lower = ascii_lower(name);
    if (lower.starts_with("cc")) continue;  // Creation Club content
    if (is_vanilla_plugin(lower) || (lower.ends_with(".bsa") && is_vanilla_archive(lower))) list.push_back(data_name + "/" + name);
  }
  if (const auto video = resolve_existing(*data, "Video"); video && is_directory_no_follow(*video)) {
    for (const std::string& name : files_in(*video)) list.push_back(data_name + "/" + path_to_utf8(video->filename()) + "/" + name);
  }
  if (const auto strings = resolve_existing(*data, "Strings"); strings && is_directory_no_follow(*strings)) {
    for (const std::string& name : files_in(*strings)) {
      const std::string lower = ascii_lower(name);
      if (lower.starts_with("cc")) continue;
      if (belongs_to_vanilla_plugin(lower)) {
        list.push_back(data_name + "/" + path_to_utf8(strings->filename()) + "/" + name);
      }
    }
  }
  return list;
}

namespace {

struct CopySizes {
  std::uint64_t total = 0;   // the bytes of the source files
  std::uint64_t needed = 0;  // what the copy grows by
};

CopySizes measure(const VanillaCopy& job) {
  CopySizes sizes;
  std::error_code ec;
  const bool copy_exists = fs::exists(job.copy, ec);  // a new copy has nothing to overwrite: no lookups there
  for (const std::string& path : job.files) {
    const auto size = fs::file_size(job.source / path_from_utf8(path), ec);
    if (ec) continue;  // the copy itself reports it
    sizes.total += size;
    const auto present = copy_exists ? fs::file_size(job.copy / path_from_utf8(path), ec) : 0;
    sizes.needed += !copy_exists || ec ? size : (size > present ? size - present : 0);
  }
  return sizes;
}

std::expected<void, std::string> check_space(const VanillaCopy& job, const CopySizes& sizes) {
  fs::path existing = job.copy;
  std::error_code ec;
  while (!existing.empty() && !fs::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  std::error_code space_error;
  const std::uint64_t available = job.free_space ? job.free_space(existing) : fs::space(existing, space_error).available;
  // Where the copy shares the source's blocks (a reflink on the same btrfs or XFS), it takes next
  // to no space at all.
  const bool shared =
      !job.files.empty() && copies_share_blocks(job.source / path_from_utf8(job.files.front()), existing);
  if (!space_error && sizes.needed > available && !shared) {
    return std::unexpected("Za mało miejsca na dysku na kopię gry w folderze " + path_to_utf8(existing) + ": potrzeba " +
                           size_text(sizes.needed) + ", a wolne jest " + size_text(available) +
                           ". Zwolnij miejsce na tym dysku albo wybierz w ustawieniach miejsce instalacji na innym "
                           "dysku.");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_copy_space(const VanillaCopy& job) { return check_space(job, measure(job)); }

std::expected<void, std::string> check_copy_folders(const fs::path& copy, const std::vector<std::string>& files) {
  std::set<std::string> seen;
  for (const std::string& path : files) {
    for (fs::path folder = path_from_utf8(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (!seen.insert(path_to_generic_utf8(folder)).second) break;  // this folder and those above: done
      // As written, and as the case-insensitive lookup of a forced run would find it.
      const auto found = resolve_existing(copy, path_to_generic_utf8(folder));
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(copy / folder, ec)) || (found && fs::is_symlink(fs::symlink_status(*found, ec)))) {
        return std::unexpected("Folder " + path_to_utf8(found ? *found : copy / folder) +
                               " w kopii gry jest dowiązaniem do innego miejsca. Usuń je, aby kopia nie sięgała poza "
                               "swój folder.");
      }
    }
  }
  return {};
}

std::expected<void, std::string> copy_vanilla_files(const VanillaCopy& job) {
  if (auto folders = check_copy_folders(job.copy, job.files); !folders) return folders;
  const CopySizes sizes = measure(job);
  if (!job.space_checked) {
    if (auto fits = check_space(job, sizes); !fits) return fits;
  }
  const std::uint64_t total_bytes = sizes.total;

  const std::size_t total = job.files.size();
  std::uint64_t copied_bytes = 0;
  int last_percent = -1;
  std::optional<std::chrono::steady_clock::time_point> last_line;
  fs::path made;  // the folder made last: files come folder by folder
  std::error_code ec;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string& path = job.files[i];
    const fs::path to = job.copy / path_from_utf8(path);
    if (to.parent_path() != made) {
      fs::create_directories(to.parent_path(), ec);  // a failure shows in the copy
      made = to.parent_path();
    }
    const auto report = [&](bool file_done) {
      const int percent = total_bytes == 0 ? 100 : static_cast<int>(copied_bytes * 100 / total_bytes);
      if (!file_done && percent == last_percent) return;
      // A line every tenth of a second at most (and always the last one): each line is drawn by the
      // page, and drawing a hundred of them in a few hundred milliseconds takes the CPU the copy needs.
      const auto now = std::chrono::steady_clock::now();
      const bool last = file_done && i + 1 == total;
      if (!last && last_line && now - *last_line < kLineInterval) return;
      last_line = now;
      last_percent = percent;
      if (job.progress) {
        job.progress("Copying vanilla game files… " + std::to_string(percent) + "% (" + std::to_string(i + (file_done ? 1 : 0)) +
                     "/" + std::to_string(total) + " files, " + path + ")");
      }
    };
    const auto copied = copy_file_whole(job.source / path_from_utf8(path), to, [&](std::uint64_t piece) {
      copied_bytes += piece;
      report(false);
      return !job.stop.stop_requested();
    });
    if (!copied && job.stop.stop_requested()) return std::unexpected("Kopiowanie gry przerwane.");
    if (!copied && disk_full(job.copy, copied.error())) {
      return std::unexpected(disk_full_text(job.copy, total_bytes > copied_bytes ? total_bytes - copied_bytes : 0));
    }
    if (!copied) return std::unexpected("Failed copying " + path + ": " + copied.error());
    report(true);
  }
  return {};
}

std::size_t remove_stray_files(App& app, const fs::path& copy, const nlohmann::json& plan) {
  const auto make_platform_folders = [&] {
    std::error_code ignored;  // best effort: the client creates them too
    for (const char* folder : {"Data/Platform/PluginsDev", "Data/Platform/PluginsNoLoad"}) {
      if (const auto at = resolve_for_write(copy, folder)) fs::create_directories(*at, ignored);
    }
  };
  SettingsStore& settings = app.settings();
  const std::string base = settings.get_string(settings_keys::kBaseDirPath);
  const std::string skyrim = settings.get_string(settings_keys::kSkyrimPath);
  std::error_code ec;
  const bool preconditions = settings.get(settings_keys::kIsolatedGame) == true &&
                             settings.get(settings_keys::kMo2Enabled) == true && !base.empty() &&
                             copy.lexically_normal() == isolated_dir(app).lexically_normal() &&
                             is_instance_folder(path_from_utf8(base)) && !skyrim.empty() &&
                             !paths_overlap(path_from_utf8(skyrim), copy) &&
                             resolve_existing(path_from_utf8(skyrim), "Data/Skyrim.esm");
  if (!preconditions) {
    make_platform_folders();
    return 0;
  }

  // The copy's own vanilla files are allowed, whatever skyrimPath points at now: re-pointing it to
  // another store's game must never take files the copy needs.
  std::set<std::string> allowed;
  for (const auto& path : vanilla_files(copy)) allowed.insert(ascii_lower(path));
  for (const char* name : {"skyrim.ccc", "vanilla-copy-complete.json", "creations-complete.json",
                           "data/platform/plugins/skymp5-client-settings.txt", "data/platform/pluginsnoload/auth-data-no-load.js",
                           "data/interface/controls/pc/controlmap.txt", "controlmap_custom.txt", "d3dx9_42.dll", "winhttp.dll"}) {
    allowed.insert(name);
  }
  const auto allow_list = [&](const nlohmann::json& list) {
    if (!list.is_array()) return;
    for (const auto& item : list) {
      if (item.is_object() && item.contains("to") && item["to"].is_string()) allowed.insert(ascii_lower(item["to"].get<std::string>()));
    }
  };
  if (plan.is_object() && plan.contains("creations") && plan["creations"].is_object()) allow_list(plan["creations"].value("files", nlohmann::json()));
  if (plan.is_object()) allow_list(plan.value("root", nlohmann::json()));

  static const RE2 kSkseProgram(R"(^skse64_[^/]*\.(exe|dll)$)");
  const auto keeps = [&](const std::string& lower) {
    return allowed.contains(lower) || RE2::FullMatch(lower, kSkseProgram) || lower.starts_with("data/platform/logs/") ||
           lower.starts_with("data/platform/pluginsnoload/") || lower.starts_with("data/platform/pluginsdev/") ||
           lower.ends_with("skymp5-client-settings.txt") || lower.ends_with(".log") ||
           lower.starts_with("data/skse/plugins/skse64_");
  };
  std::vector<fs::path> stray;
  for (fs::recursive_directory_iterator it(copy, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (status_error || fs::is_directory(status) || fs::is_symlink(status)) continue;  // links stay, never entered
    const std::string relative = path_to_generic_utf8(fs::relative(it->path(), copy, status_error));
    if (status_error || keeps(ascii_lower(relative))) continue;
    stray.push_back(it->path());
  }
  for (const fs::path& file : stray) {
    const std::string relative = path_to_generic_utf8(fs::relative(file, copy, ec));
    std::error_code removed;
    fs::remove(file, removed);
    app.log().write(removed ? "[game] could not remove stray file " + relative + ": " + removed.message()
                            : "[game] removed stray file " + relative);
    for (fs::path parent = file.parent_path(); parent != copy && parent.has_parent_path(); parent = parent.parent_path()) {
      std::error_code not_empty;
      if (!fs::remove(parent, not_empty) || not_empty) break;  // stops at the first folder still in use
    }
  }
  make_platform_folders();
  return stray.size();
}

}  // namespace morvik
