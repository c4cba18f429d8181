#include "mo2/launch_cleanups.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "mo2/mo2_instance.hpp"
#include "mo2/mod_folders.hpp"
#include "mo2/profile_lists.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kShadowingClientFiles = {"Platform/Plugins/skymp5-client-settings.txt",
                                                                   "Platform/PluginsNoLoad/auth-data-no-load.js"};

fs::path profile_folder(const fs::path& base) { return base / "profiles" / std::string(kMo2Profile); }

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += separator;
    text += name;
  }
  return text;
}

// MO2 writes its profile files with CR LF lines; so does the launcher.
// Best effort: a file that cannot be written stays as it was.
bool write_profile_file(const fs::path& file, const std::vector<std::string>& lines) {
  return write_profile_list(file, lines, ListHeader::as_given, FileAccess::keep_existing).has_value();
}

bool is_plugin_name(std::string_view lower) {
  return lower.ends_with(".esp") || lower.ends_with(".esm") || lower.ends_with(".esl");
}

// A link counts as a file: removing it takes the link away, never what it points to.
bool is_file_or_link(fs::file_status status) { return fs::is_regular_file(status) || fs::is_symlink(status); }

bool is_stray_overwrite_name(const std::string& name) {
  const std::string lower = ascii_lower(name);
  return is_plugin_name(lower) || lower.ends_with(".bsa") || lower.starts_with("cc");
}

// The mod list is the player's file: a name in it must never lead out of `mods` (nor be `mods`).
bool is_plain_mod_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// Links to folders are not followed: what lies behind them is not the mod's own content.
bool carries_game_code(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!is_file_or_link(it->symlink_status(status_ec))) continue;
    const std::string relative = ascii_lower(path_to_generic_utf8(it->path().lexically_relative(folder)));
    if (is_plugin_name(relative) || (relative.starts_with("skse/plugins/") && relative.ends_with(".dll"))) return true;
  }
  return false;
}

// The file at `relative` inside `folder`, unless a folder on the way is a link: deleting through
// one could reach a file outside the instance.
std::optional<fs::path> own_file(const fs::path& folder, std::string_view relative) {
  const auto found = resolve_existing(folder, relative);
  if (!found) return std::nullopt;
  const fs::path inside = found->lexically_relative(folder);
  fs::path current = folder;
  for (auto part = inside.begin(); part != inside.end(); ++part) {
    current /= *part;
    std::error_code ec;
    const auto status = fs::symlink_status(current, ec);
    const bool last = std::next(part) == inside.end();
    if (ec || (last ? !is_file_or_link(status) : !fs::is_directory(status))) return std::nullopt;
  }
  return current;
}

// MO2's overwrite folder, unless it is a link: nothing is deleted through one.
bool plain_overwrite(const fs::path& base) { return is_directory_no_follow(base / "overwrite"); }

}  // namespace

void clean_overwrite(const fs::path& base, Log& log) {
  if (!plain_overwrite(base)) return;
  std::vector<fs::path> stray;
  std::error_code ec;
  for (fs::directory_iterator it(base / "overwrite", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (is_stray_overwrite_name(path_to_utf8(it->path().filename())) &&
        is_file_or_link(it->symlink_status(status_ec))) {
      stray.push_back(it->path());
    }
  }
  std::sort(stray.begin(), stray.end());  // the log names them in a stable order, whatever the file system gives

  std::vector<std::string> removed;
  for (const auto& file : stray) {
    std::error_code remove_ec;
    if (fs::remove(file, remove_ec) && !remove_ec) removed.push_back(path_to_utf8(file.filename()));
  }
  if (removed.empty()) return;

  std::set<std::string> gone;
  for (const auto& name : removed) gone.insert(fold_case(name));
  const fs::path plugins = profile_folder(base) / "plugins.txt";
  if (const auto text = read_text_file(plugins)) {
    std::vector<std::string> lines = text_lines(*text);
    const auto erased = std::erase_if(lines, [&](const std::string& line) {
      std::string_view entry = trim_blanks(line);
      if (entry.starts_with('*')) entry.remove_prefix(1);
      return gone.contains(fold_case(entry));
    });
    if (erased > 0) (void)write_profile_file(plugins, lines);
  }
  log.write("[mo2] cleaned " + std::to_string(removed.size()) + " stray overwrite item(s): " + join(removed, ", "));
}

void disable_unmanaged_mods(const fs::path& base, Log& log) {
  const fs::path mods = base / "mods";
  const fs::path modlist = profile_folder(base) / "modlist.txt";
  const auto text = read_text_file(modlist);
  if (!text) return;

  std::vector<std::string> lines = text_lines(*text);
  std::vector<std::string> disabled;
  for (auto& line : lines) {
    if (!line.starts_with('+')) continue;
    const std::string name = line.substr(1);
    if (!is_plain_mod_name(name) || name.ends_with("_separator")) continue;
    const auto folder = resolve_existing(mods, name);
    if (!folder) continue;
    // meta.ini is read from the folder as spelled on disk, so the two checks see the same mod.
    if (read_mod_meta(mods, path_to_utf8(folder->filename()), "morvikKveldManaged") == "true") continue;
    if (!carries_game_code(*folder)) continue;
    line = "-" + name;
    disabled.push_back(name);
  }
  if (disabled.empty() || !write_profile_file(modlist, lines)) return;
  log.write("[mo2] disabled " + std::to_string(disabled.size()) + " unauthorised mod(s): " + join(disabled, ", "));
}

void remove_shadowing_client_files(const fs::path& base, Log& log) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(base / "mods", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    // A linked mod folder is someone else's folder: nothing is deleted through it.
    if (fs::is_directory(it->symlink_status(status_ec))) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  if (plain_overwrite(base)) folders.push_back(base / "overwrite");

  for (const auto& folder : folders) {
    for (const auto relative : kShadowingClientFiles) {
      const auto file = own_file(folder, relative);
      if (!file) continue;
      std::error_code remove_ec;
      if (fs::remove(*file, remove_ec) && !remove_ec) {
        log.write("[mo2] removed " + path_to_utf8(*file) + ", it shadowed the launcher's copy");
      }
    }
  }
}

}  // namespace morvik
