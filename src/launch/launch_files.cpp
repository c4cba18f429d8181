#include "launch/launch_files.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "app/log.hpp"
#include "common/known_game_files.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "mo2/skse.hpp"
#include "platform/case_resolver.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Files of the game and its stores that may sit beside the DLLs, in lower case.
constexpr std::array<std::string_view, 14> kGameRootFiles = {
    "skyrimse.exe",   "skyrimselauncher.exe",     "bink2w64.dll",             "controlmap_custom.txt",
    "steam_api64.dll", "galaxy64.dll",            "goggame-1711230643.hashdb", "goggame-1711230643.info",
    "high.ini",       "medium.ini",               "low.ini",                  "ultra.ini",
    "d3dx9_42.dll",   "winhttp.dll"};

constexpr std::string_view kOarUiBlock =
    "[UI]\r\nbEnableUI=false\r\nbShowWelcomeBanner=false\r\nbEnableAnimationQueueProgressBar=false\r\n"
    "bEnableAnimationLog=false\r\nbEnableAnimationEventLog=false\r\nuToggleUIKey=0\r\nuToggleUIKeyShift=0\r\n"
    "uToggleUIKeyCtrl=0\r\nuToggleUIKeyAlt=0\r\n";

std::string slashed_lower(std::string_view path) {
  std::string out = ascii_lower(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// The DLLs directly in `folder`, as "{prefix}{lower-case name}".
void add_dlls(const fs::path& folder, std::string_view prefix, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    const std::string name = ascii_lower(path_to_utf8(it->path().filename()));
    if (name.ends_with(".dll")) out.push_back(std::string(prefix) + name);
  }
}

}  // namespace

bool is_plain_plugin_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return false;
  }
  const std::string lower = ascii_lower(name);
  if (lower.ends_with(" ") || lower.ends_with(".") || lower.starts_with(" ")) return false;
  // Windows opens a device, not a file, for these names whatever their extension.
  const std::string stem = lower.substr(0, lower.find('.'));
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  if (std::ranges::find(kDevices, stem) != kDevices.end()) return false;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9') return false;
  return lower.ends_with(".esp") || lower.ends_with(".esm") || lower.ends_with(".esl");
}

std::vector<std::string> server_plugins(const Json& server_info, Log& log) {
  std::vector<std::string> plugins;
  if (!server_info.is_object()) return plugins;
  const auto order = server_info.find("loadOrder");
  if (order == server_info.end() || !order->is_array()) return plugins;
  for (const auto& entry : *order) {
    if (!entry.is_string()) continue;
    const auto& name = entry.get_ref<const std::string&>();
    if (is_plain_plugin_name(name)) {
      plugins.push_back(name);
    } else {
      log.write("[launch] ignored a load order entry that is not a plugin file name: " +
                Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  return plugins;
}

std::string plugins_txt(const std::vector<std::string>& plugins) {
  std::string text;
  for (const auto& plugin : plugins) {
    if (!is_vanilla_plugin(plugin)) text += "*" + plugin + "\r\n";
  }
  return text;
}

std::vector<std::string> stray_dlls(const fs::path& game, const std::vector<std::string>& root_files,
                                    const Json& install_state) {
  std::set<std::string, std::less<>> allowed(kGameRootFiles.begin(), kGameRootFiles.end());
  for (const auto& file : root_files) allowed.insert(slashed_lower(file));
  if (install_state.is_object() && install_state.contains("mods") && install_state["mods"].is_object()) {
    for (const auto& [name, mod] : install_state["mods"].items()) {
      if (!mod.is_object() || !mod.contains("files") || !mod["files"].is_array()) continue;
      for (const auto& file : mod["files"]) {
        if (!file.is_string()) continue;
        // A mod's paths are relative to the folder it is installed into, which without MO2 is Data
        // (the pack's files for the game's own folder are `rootFiles`).
        allowed.insert("data/" + slashed_lower(file.get_ref<const std::string&>()));
      }
    }
  }
  std::vector<std::string> found;
  add_dlls(game, "", found);
  // SKSE's own files beside the game are the SKSE check's: it knows each build's exact set.
  std::erase_if(found, [](const std::string& name) { return is_skse_root_name(name); });
  if (const auto plugins = resolve_existing(game, "Data/SKSE/Plugins")) add_dlls(*plugins, "data/skse/plugins/", found);
  std::vector<std::string> stray;
  for (auto& name : found) {
    if (!allowed.contains(name)) stray.push_back(std::move(name));
  }
  std::ranges::sort(stray);
  return stray;
}

std::string open_animation_replacer_ini(std::string_view previous) {
  std::string out;
  bool in_ui = false;
  for (const std::string& line : text_lines(previous)) {
    const std::string_view trimmed = trim_blanks(line);
    if (trimmed.starts_with('[') && trimmed.ends_with(']')) in_ui = ascii_lower(trimmed) == "[ui]";
    if (in_ui) continue;
    out.append(line);
    out.push_back('\n');
  }
  out.append(kOarUiBlock);
  return out;
}

}  // namespace morvik
