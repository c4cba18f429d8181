#include "mo2/instance_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>

#include "app/log.hpp"
#include "common/known_game_files.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "game_settings/ini_file.hpp"
#include "mo2/mo2_instance.hpp"
#include "mo2/profile_lists.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;


std::string forward(const fs::path& path) {
  std::string text = path_to_utf8(path);
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> skse_entry(const std::string& n, const fs::path& game) {
  const std::string g = forward(game);
  return {n + "\\title=SKSE",        n + "\\binary=" + forward(game / "skse64_loader.exe"), n + "\\workingDirectory=" + g,
          n + "\\arguments=",        n + "\\hide=false",
          n + "\\toolbar=true",      n + "\\ownicon=true"};
}

std::vector<std::string> managed_settings(const fs::path& base) {
  const std::string b = forward(base);
  return {"base_directory=" + b,           "mod_directory=" + b + "/mods",         "download_directory=" + b + "/downloads",
          "cache_directory=" + b + "/webcache", "profiles_directory=" + b + "/profiles", "overwrite_directory=" + b + "/overwrite",
          "lock_gui=false",                "use_splash=false"};
}

// The index N of the first "{N}\title=SKSE" line.
std::optional<std::string> skse_index(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    const auto slash = line.find('\\');
    if (slash == 0 || slash == std::string::npos) continue;
    const std::string_view digits = std::string_view(line).substr(0, slash);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string_view rest = std::string_view(line).substr(slash + 1);
    if (rest.starts_with("title=SKSE") && trim(rest.substr(10)).empty()) return std::string(digits);
  }
  return std::nullopt;
}

std::string read_text(const fs::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  ok = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Best effort: a profile or INI file that cannot be written leaves the old one.
bool write_text(const fs::path& file, std::string_view text) {
  return write_file_whole(file, text, FileAccess::standard).has_value();
}

}  // namespace

std::optional<std::string> stylesheet_choice(const fs::path& base) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base / "stylesheets", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(path_to_utf8(it->path().filename()));
  }
  if (ec) return std::nullopt;
  for (const auto preferred : {"Paper Dark.qss", "paper-dark.qss", "VS15.qss", "dark.qss", "1809.qss"}) {
    if (std::ranges::find(names, preferred) != names.end()) return std::string(preferred);
  }
  std::ranges::sort(names);  // "the first listed": a stable order, whatever the file system gives
  for (const auto& name : names) {
    const std::string lower = ascii_lower(name);
    if (lower.find("dark") != std::string::npos && lower.ends_with(".qss")) return name;
  }
  return std::nullopt;
}

std::string new_mo2_ini(const fs::path& game, const fs::path& base, const std::optional<std::string>& style) {
  std::vector<std::string> lines = {"[General]",
                                    "gameName=Skyrim Special Edition",
                                    "gamePath=@ByteArray(" + forward(game) + ")",
                                    "selected_profile=@ByteArray(" + std::string(kMo2Profile) + ")",
                                    "version=" + std::string(kMo2Version),
                                    "first_start=false",
                                    "",
                                    "[Settings]",
                                    "check_for_updates=false"};
  for (const auto& line : managed_settings(base)) lines.push_back(line);
  if (style) lines.push_back("style=" + *style);
  lines.insert(lines.end(), {"", "[customExecutables]", "size=1"});
  for (const auto& line : skse_entry("1", game)) lines.push_back(line);
  return join_crlf(lines);
}

std::string edit_mo2_ini(std::string_view text, const fs::path& game, const fs::path& base) {
  std::vector<std::string> lines = text_lines(text);
  for (auto& line : lines) {
    if (line.starts_with("gamePath=")) line = "gamePath=@ByteArray(" + forward(game) + ")";
  }

  if (const auto index = skse_index(lines)) {
    const auto entry = skse_entry(*index, game);  // the index as the file writes it ("01" stays "01")
    for (auto& line : lines) {
      if (line.starts_with(*index + "\\binary=")) line = entry[1];
      if (line.starts_with(*index + "\\workingDirectory=")) line = entry[2];
    }
  } else {
    const auto header = std::ranges::find_if(lines, [](const std::string& l) { return trim(l) == "[customExecutables]"; });
    if (header != lines.end()) {
      const auto begin = header + 1;
      const auto end = std::find_if(begin, lines.end(), [](const std::string& l) { return trim(l).starts_with("["); });
      std::uint64_t next = 1;
      bool sized = false;
      for (auto it = begin; it != end; ++it) {
        if (!it->starts_with("size=")) continue;
        std::string_view rest = trim(std::string_view(*it).substr(5));
        if (rest.starts_with('+')) rest.remove_prefix(1);
        std::uint32_t count = 0;
        const auto [last, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
        if (rest.empty() || ec != std::errc() || last != rest.data() + rest.size()) continue;
        next = std::uint64_t{count} + 1;
        *it = "size=" + std::to_string(next);
        sized = true;
        break;
      }
      auto last_filled = end;
      while (last_filled != begin && trim(*(last_filled - 1)).empty()) --last_filled;
      std::vector<std::string> entry = skse_entry(std::to_string(next), game);
      if (!sized) entry.insert(entry.begin(), "size=1");
      // After the section's last non-blank line (the header itself when the section is empty).
      lines.insert(last_filled == begin ? begin : last_filled, entry.begin(), entry.end());
    } else {
      while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
      lines.insert(lines.end(), {"", "[customExecutables]", "size=1"});
      for (const auto& line : skse_entry("1", game)) lines.push_back(line);
      lines.emplace_back("");
    }
  }

  for (const auto& wanted : managed_settings(base)) {
    const std::string key = wanted.substr(0, wanted.find('=') + 1);
    bool replaced = false;
    for (auto& line : lines) {
      if (line.starts_with(key)) {
        line = wanted;
        replaced = true;
      }
    }
    if (replaced) continue;
    const auto settings = std::ranges::find_if(lines, [](const std::string& l) {
      return l.starts_with("[Settings]") && trim(std::string_view(l).substr(10)).empty();
    });
    if (settings != lines.end()) {
      lines.insert(settings + 1, wanted);
    } else {
      lines.insert(lines.end(), {"", "[Settings]", wanted});
    }
  }
  return join_crlf(lines);
}

bool has_skse_executable(const fs::path& base) {
  bool ok = false;
  const std::string text = read_text(base / "ModOrganizer.ini", ok);
  return ok && skse_index(text_lines(text)).has_value();
}

void configure_instance(const fs::path& base, const fs::path& game, std::string_view store,
                        const std::optional<std::vector<std::string>>& plugins, Log& log) {
  std::error_code ec;
  for (const auto* folder : {"downloads", "mods", "overwrite"}) fs::create_directories(base / folder, ec);
  const fs::path profile = base / "profiles" / std::string(kMo2Profile);
  fs::create_directories(profile, ec);
  if (!fs::exists(base / "portable.txt", ec)) (void)write_text(base / "portable.txt", "");

  const fs::path ini = base / "ModOrganizer.ini";
  if (!fs::exists(ini, ec)) {
    (void)write_text(ini, new_mo2_ini(game, base, stylesheet_choice(base)));
  } else {
    bool ok = false;
    const std::string text = read_text(ini, ok);
    if (ok) (void)write_text(ini, edit_mo2_ini(text, game, base));
  }
  if (store == "Steam" || store == "GOG") {
    bool ok = false;
    const std::string text = read_text(ini, ok);
    if (ok && ini_get(ini_parse(text), "General", "game_edition") != std::string(store)) {
      (void)write_text(ini, ini_apply(text, IniChanges{{"General", {{"game_edition", std::string(store)}}}}));
    }
  }

  if (!fs::exists(profile / "modlist.txt", ec)) (void)write_profile_list(profile / "modlist.txt", {});
  if (plugins && !plugins->empty()) {
    const PluginLists lists = server_plugin_lists(*plugins);
    if (!write_profile_list(profile / "plugins.txt", lists.plugins) ||
        !write_profile_list(profile / "loadorder.txt", lists.load_order)) {
      log.write("[mo2] could not sync plugin load order: cannot write to " + path_to_utf8(profile));
    }
  } else if (!fs::exists(profile / "plugins.txt", ec)) {
    (void)write_profile_list(profile / "plugins.txt", {});
  }
}

std::string nxmhandler_ini(const fs::path& base) {
  return join_crlf({"[handlers]", "size=1", "1\\games=skyrimse", "1\\executable=" + forward(base / "ModOrganizer.exe"),
                    "1\\arguments="});
}

}  // namespace morvik
