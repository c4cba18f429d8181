#include "install/run_context.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

}  // namespace

std::string archive_id_of(const nlohmann::ordered_json& file) {
  const auto& archive = json_member(file, "archive");
  if (archive.is_string()) return archive.get<std::string>();
  if (archive.is_number_unsigned()) return std::to_string(archive.get<std::uint64_t>());
  if (archive.is_number_integer() && archive.get<std::int64_t>() >= 0) return std::to_string(archive.get<std::int64_t>());
  return {};
}

std::vector<std::string> needed_archives(const nlohmann::ordered_json& files) {
  std::vector<std::string> ids;
  if (!files.is_array()) return ids;
  for (const auto& file : files) {
    if (file.is_object() && file.contains("keep")) continue;
    if (std::string id = archive_id_of(file); !id.empty() && std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

const nlohmann::ordered_json& plan_root(const nlohmann::ordered_json& plan) {
  static const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  const auto& root = json_member(plan, "root");
  return root.is_array() ? root : empty;
}

const nlohmann::ordered_json& plan_mod_files(const nlohmann::ordered_json& mod) {
  static const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  const auto& files = json_member(mod, "files");
  return files.is_array() ? files : empty;
}

Json install_result_json(const InstallResult& result) {
  Json json{{"success", result.success}};
  if (result.error) json["error"] = *result.error;
  if (result.deferred) json["deferred"] = true;
  if (result.success) {
    json["upToDate"] = result.up_to_date;
    json["modsTotal"] = result.mods_total;
    std::string joined;
    for (const auto& warning : result.warnings) joined += (joined.empty() ? "" : " | ") + warning;
    json["warning"] = result.warnings.empty() ? Json() : Json(joined);
  }
  return json;
}

}  // namespace morvik
