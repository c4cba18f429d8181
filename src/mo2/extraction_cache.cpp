#include "mo2/extraction_cache.hpp"

#include <fstream>

#include "app/log.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"

namespace morvik {

std::expected<std::map<std::string, std::filesystem::path>, std::string> extract_archives(
    const ExtractionCache& cache, const std::vector<std::string>& ids,
    const std::map<std::string, std::filesystem::path>& downloaded, const std::function<void(unsigned)>& on_percent) {
  std::map<std::string, std::filesystem::path> folders;
  for (const auto& id : ids) {
    if (folders.contains(id)) continue;
    const auto archive = downloaded.find(id);
    if (archive == downloaded.end()) return std::unexpected("archive " + printable(id) + " was never downloaded");
    if (!check_safe_relative(id) || id.find('/') != std::string::npos) {
      return std::unexpected("Niedozwolony identyfikator archiwum: „" + printable(id) + "”.");
    }
    const auto destination = cache.base / ".x" / path_from_utf8(id);
    // Beside the folder, not in it: an archive could carry a ".complete" of its own.
    const auto marker = cache.base / ".x" / path_from_utf8(id + ".complete");
    std::error_code ec;
    if (std::filesystem::exists(marker, ec)) {
      folders.emplace(id, destination);
      continue;
    }
    if (std::filesystem::exists(destination, ec)) {
      cache.log.write("[mo2] discarding incomplete extraction of " + id);
      std::filesystem::remove_all(destination, ec);
      if (ec)
        return std::unexpected("Rozpakowanie do " + path_to_utf8(destination) +
                               ": nie można usunąć niepełnego folderu (" + ec.message() + ")");
    }
    std::filesystem::create_directories(destination, ec);
    if (auto unpacked = extract_archive(cache.seven_zip, archive->second, destination, on_percent); !unpacked) {
      return std::unexpected("Rozpakowanie " + path_to_utf8(archive->second) + " do " + path_to_utf8(destination) +
                             ": " + unpacked.error());
    }
    std::ofstream(marker, std::ios::binary).flush();
    if (!std::filesystem::exists(marker, ec)) {
      return std::unexpected("Zapis znacznika rozpakowania " + path_to_utf8(marker) + ": nie można utworzyć pliku");
    }
    folders.emplace(id, destination);
  }
  return folders;
}

}  // namespace morvik
