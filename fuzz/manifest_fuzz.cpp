// The install manifest comes from the server and decides where files are written. The input is
// the manifest text. Checked for every manifest that yields a plan:
// - every plan file's `to` and `from` is a safe relative path (it stays inside its folder);
// - every plan file names an archive the plan declares;
// - every archive has a 64-digit digest and a key and name that are one path segment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "app/app_state.hpp"
#include "app/log.hpp"
#include "common/json_text.hpp"
#include "common/safe_path.hpp"
#include "install/manifest.hpp"
#include "install/mesh_table.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool one_segment(const nlohmann::ordered_json& value) {
  return value.is_string() && morvik::check_safe_relative(value.get<std::string>()).has_value() &&
         value.get<std::string>().find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = morvik::parse_json_bounded(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  static morvik::Log log(std::filesystem::temp_directory_path() / "morvik-manifest-fuzz.log", morvik::Log::Console::none);
  static morvik::MeshTable no_table;
  morvik::GameExeDigests digests;
  const morvik::PlanContext context{.mesh_table = no_table, .exe_digests = digests, .log = log};
  const auto plan = morvik::build_install_plan(std::move(*manifest), std::nullopt, context);
  if (!plan) return 0;

  std::set<std::string> ids;
  for (const auto& archive : (*plan)["archives"]) {
    check(one_segment(archive["id"]) && one_segment(archive["name"]));
    check(archive["hash"].is_string() && archive["hash"].get<std::string>().size() == 64);
    ids.insert(archive["id"].get<std::string>());
  }
  const auto check_files = [&ids](const nlohmann::ordered_json& files) {
    for (const auto& file : files) {
      check(morvik::check_safe_relative(file["to"].get<std::string>()).has_value());
      check(morvik::check_safe_relative(file["from"].get<std::string>()).has_value());
      check(ids.contains(file["archive"].get<std::string>()));
    }
  };
  for (const auto& mod : (*plan)["mods"]) check_files(mod["files"]);
  check_files((*plan)["root"]);
  return 0;
}
