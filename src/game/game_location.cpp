#include "game/game_location.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "common/text.hpp"

namespace morvik {

bool has_game_exe(const std::filesystem::path& dir) {
  std::error_code ec;  // unreadable metadata counts as absent
  return !dir.empty() && std::filesystem::exists(dir / kGameExe, ec);
}

std::string detect_game_store(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(ascii_lower(it->path().filename().string()));
  }
  if (ec) return "Unknown";
  const auto any = [&](auto&& rule) { return std::ranges::any_of(names, rule); };
  if (any([](const std::string& n) {
        return n == "galaxy64.dll" || (n.size() >= 8 && n.starts_with("goggame-") &&
                                       (n.ends_with(".info") || n.ends_with(".dll") || n.ends_with(".hashdb")));
      })) {
    return "GOG";
  }
  if (any([](const std::string& n) { return n == "eossdk-win64-shipping.dll"; })) return "Epic Games";
  if (any([](const std::string& n) { return n.starts_with("gaming.desktop") || n.starts_with("appxmanifest"); })) {
    return "Game Pass";
  }
  if (any([](const std::string& n) { return n == "steam_api64.dll"; })) return "Steam";
  return "Unknown";
}

std::optional<std::filesystem::path> detect_game_dir(App& /*app*/) {
  // The registry and Steam library candidates arrive with game discovery; until then nothing is found.
  return std::nullopt;
}

void auto_detect_game_path(App& app) {
  if (has_game_exe(app.settings().get_string("skyrimPath"))) return;
  const auto found = detect_game_dir(app);
  if (!found) return;
  const std::string path = found->string();
  app.log().write("[detect] Skyrim path auto-detected: " + path);
  app.settings().set_many({{"skyrimPath", path}, {"gameStore", detect_game_store(*found)}});
}

}  // namespace morvik
