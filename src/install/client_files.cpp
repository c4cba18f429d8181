#include "install/client_files.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "game/game_location.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

}  // namespace

FolderIndex::Listing& FolderIndex::listing(const fs::path& real) {
  auto [it, added] = m_listings.try_emplace(path_to_utf8(real));
  if (added) {
    it->second.real = real;
    std::error_code ec;
    for (fs::directory_iterator entry(real, ec), end; !ec && entry != end; entry.increment(ec)) {
      const std::string name = path_to_utf8(entry->path().filename());
      it->second.entries[fold_case(name)].push_back(name);
    }
    for (auto& [folded, names] : it->second.entries) std::ranges::sort(names);
  }
  return it->second;
}

bool FolderIndex::contains(std::string_view relative) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t cut = relative.find_first_of("/\\", start);
    const std::string_view segment = relative.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (segment == "..") return false;
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (segments.empty()) return false;
  fs::path real = m_root;
  for (const std::string_view segment : segments) {
    const Listing& folder = listing(real);
    const std::string folded = fold_case(segment);
    const auto it = folder.entries.find(folded);
    if (it == folder.entries.end()) return false;
    // As the resolver: the exact spelling, else the first in byte order of those that match.
    const auto exact = std::ranges::find(it->second, segment);
    real = folder.real / path_from_utf8(exact != it->second.end() ? *exact : it->second.front());
  }
  std::error_code ec;
  return fs::exists(real, ec);  // a link that leads nowhere is no file
}

ClientFileIndex::ClientFileIndex(const fs::path& game, bool mo2_mode, const fs::path& mods_dir) : m_game(game) {
  if (const auto data = resolve_existing(game, "Data")) m_mods.emplace_back(*data);
  if (!mo2_mode) return;
  std::error_code ec;
  for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (it->is_directory(type_error)) m_mods.emplace_back(it->path());
  }
}

bool ClientFileIndex::found(std::string_view relative) {
  return std::ranges::any_of(m_mods, [&](FolderIndex& root) { return root.contains(relative); });
}

ClientFilesCheck client_files_present(const fs::path& game, bool mo2_mode, const std::optional<std::string>& runtime,
                                      const fs::path& mods_dir) {
  ClientFileIndex index(game, mo2_mode, mods_dir);
  return client_files_present(index, runtime);
}

ClientFilesCheck client_files_present(ClientFileIndex& index, const std::optional<std::string>& runtime) {
  ClientFilesCheck check;
  for (const auto file : kClientFiles) {
    if (!index.found(file)) return check;
  }
  if (runtime == kSteam17104Runtime) {
    if (!index.found("SKSE/Plugins/EngineFixes.dll")) {
      check.message = std::string(kEngineFixesMissing);
      return check;
    }
  } else if (!index.in_game("d3dx9_42.dll") && !index.in_game("winhttp.dll")) {
    check.message = std::string(kPreloaderMissing);
    return check;
  }
  check.present = true;
  return check;
}

}  // namespace morvik
