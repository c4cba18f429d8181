#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mo2/seven_zip.hpp"

namespace morvik {

class Log;

// The unpacked mod archives of one install run: `{base}/.x/{archive id}`, complete once its
// marker `{base}/.x/{archive id}.complete` exists.
struct ExtractionCache {
  std::filesystem::path base;  // the installation base folder
  SevenZip seven_zip;
  Log& log;
};

// Unpacks each archive (by its plan id, in order) unless its folder is complete already; a folder
// left without its marker by an interrupted run is thrown away first. Gives each id's folder. An
// id that is not one plain path segment is refused, so no clean-up can reach outside `.x`.
[[nodiscard]] std::expected<std::map<std::string, std::filesystem::path>, std::string> extract_archives(
    const ExtractionCache& cache, const std::vector<std::string>& ids,
    const std::map<std::string, std::filesystem::path>& downloaded, const std::function<void(unsigned)>& on_percent);

}  // namespace morvik
