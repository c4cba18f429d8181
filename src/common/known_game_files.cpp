#include "common/known_game_files.hpp"

#include <string>

#include "common/text.hpp"

namespace morvik {

bool is_base_master(std::string_view plugin) {
  return std::ranges::find(kBaseMasters, ascii_lower(plugin)) != kBaseMasters.end();
}

bool is_vanilla_plugin(std::string_view plugin) {
  return std::ranges::find(kVanillaPlugins, ascii_lower(plugin)) != kVanillaPlugins.end();
}

}  // namespace morvik
