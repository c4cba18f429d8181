#include "mo2/creation_club.hpp"

#include <set>

#include "app/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace morvik {

void quarantine_creation_club(const std::filesystem::path& game, const std::vector<std::string>& plugins,
                              const std::vector<std::string>& other_names, Log& log) {
  std::set<std::string> keep;
  for (const auto& name : other_names) keep.insert(ascii_lower(name));
  for (const auto& plugin : plugins) {
    const std::string lower = ascii_lower(plugin);
    keep.insert(lower);
    if (lower.size() > 4 && (lower.ends_with(".esm") || lower.ends_with(".esl") || lower.ends_with(".esp"))) {
      const std::string stem = lower.substr(0, lower.size() - 4);
      keep.insert(stem + ".bsa");
      keep.insert(stem + " - textures.bsa");
    }
  }
  const auto parking = game / "disabled CC mods";
  std::size_t moved = 0;
  std::error_code ec;
  std::vector<std::filesystem::path> candidates;
  for (std::filesystem::directory_iterator it(game / "Data", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (is_creation_club_file(name) && !keep.contains(ascii_lower(name))) candidates.push_back(it->path());
  }
  for (const auto& file : candidates) {
    std::filesystem::create_directories(parking, ec);
    const auto name = file.filename();
    if (auto parked = rename_no_replace(file, parking / name); !parked) {
      log.write("[mo2] could not move " + path_to_utf8(name) + " to disabled CC mods: " + parked.error());
      continue;
    }
    ++moved;
  }
  if (moved > 0)
    log.write("[mo2] moved " + std::to_string(moved) + " Creation Club file(s) to " + path_to_utf8(parking));
}

}  // namespace morvik
