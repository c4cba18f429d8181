#pragma once

// What the staging modules (placing files, installing into MO2, installing into the game folder)
// share among themselves; not for other modules.

#include <cstddef>
#include <filesystem>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvik::staging {

void remove_tree(const std::filesystem::path& path);

// A file's `from` as the case-insensitive lookup finds it: letter case, "\\" or "/", empty and "."
// segments make no difference.
std::string source_key(const nlohmann::ordered_json& file);

// Whether the file of `from` in its archive is needed by nothing after this install: the archive's
// last user, and no other file of the same list takes it.
struct LastUse {
  const std::map<std::string, std::size_t>& uses;
  // (archive, `from` folded as the file is found) → files taking it
  std::map<std::pair<std::string, std::string>, std::size_t> takes;

  LastUse(const std::map<std::string, std::size_t>& archive_uses, const nlohmann::ordered_json& files);
  // Counts the file as taken; true when it was the last one to need its source.
  bool take(const nlohmann::ordered_json& file);
};

std::string file_place_error(const nlohmann::ordered_json& file, const std::string& error);

struct Placement {
  const nlohmann::ordered_json* file;
  bool last_use;
};

// Places the files of one staging folder, as many at a time as there are cores (up to four): each
// file is read, hashed and written on its own, and the disk and the cores stay busy. A list that
// names one place twice is placed in order instead, so that the later file wins. The error is the
// first failure in the list's order among those tried.
std::expected<void, std::string> place_files(const std::vector<Placement>& placements, const std::filesystem::path& root,
                                             const std::map<std::string, std::filesystem::path>& extracted);

}  // namespace morvik::staging
