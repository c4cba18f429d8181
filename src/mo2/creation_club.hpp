#pragma once

#include "game/creations.hpp"  // is_creation_club_file

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class Log;


// Moves the Creation Club files of the game's Data folder that the server does not keep into
// "disabled CC mods" (never over a file already parked there). A kept plugin keeps its own
// archives ("{stem}.bsa", "{stem} - textures.bsa"). Results are only logged.
void quarantine_creation_club(const std::filesystem::path& game, const std::vector<std::string>& plugins,
                              const std::vector<std::string>& other_names, Log& log);

}  // namespace morvik
