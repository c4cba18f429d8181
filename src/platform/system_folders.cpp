#include "platform/system_folders.hpp"

#include <array>
#include <string>
#include <string_view>

namespace morvik {

std::vector<std::filesystem::path> windows_steam_library_guesses() {
  static constexpr std::string_view kDrives = "CDEFG";
  static constexpr std::array<std::string_view, 4> kRoots = {"Program Files (x86)\\Steam", "Steam", "SteamLibrary",
                                                            "Games\\Steam"};
  std::vector<std::filesystem::path> guesses;
  for (const char drive : kDrives) {
    for (const auto root : kRoots) {
      guesses.emplace_back(std::string(1, drive) + ":\\" + std::string(root) +
                           "\\steamapps\\common\\Skyrim Special Edition");
    }
  }
  return guesses;
}

}  // namespace morvik
