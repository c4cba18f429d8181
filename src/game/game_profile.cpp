#include "game/game_profile.hpp"

#include <system_error>

#include "app/app.hpp"
#include "common/path_text.hpp"

namespace morvik {

std::filesystem::path documents_dir(App& app) {
  if (auto known = app.folders().documents_dir()) return *known;
  return path_from_utf8(app.env().get("USERPROFILE").value_or("")) / "Documents";
}

std::optional<std::filesystem::path> find_game_profile_dir(App& app) {
  const auto my_games = documents_dir(app) / "My Games";
  for (const auto name : kProfileFolderNames) {
    const auto dir = my_games / path_from_utf8(name);
    std::error_code ec;
    if (std::filesystem::exists(dir / "SkyrimPrefs.ini", ec) && std::filesystem::exists(dir / "Skyrim.ini", ec)) {
      return dir;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_game_ini(App& app) {
  if (auto dir = find_game_profile_dir(app)) return *dir / "SkyrimPrefs.ini";
  return std::nullopt;
}

}  // namespace morvik
