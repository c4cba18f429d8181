#include "install/install_state.hpp"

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

Json read_install_state(const fs::path& game) {
  const auto file = resolve_existing(game, kInstallStateFile);
  const auto text = file ? read_text_file(*file) : std::nullopt;
  Json state = text ? Json::parse(*text, nullptr, false) : Json();
  if (state.is_discarded() || !state.is_object() || !state.contains("mods") || !state["mods"].is_object()) {
    return Json{{"mods", Json::object()}};
  }
  return state;
}

std::expected<void, std::string> write_install_state(const fs::path& game, const Json& state) {
  const fs::path target = resolve_for_write(game, kInstallStateFile).value_or(game / kInstallStateFile);
  fs::path temp = target;
  temp += ".tmp";
  return write_file_atomic(target, temp, state.dump(2), FileAccess::standard);
}

Json install_state_entry(const Json& plan_mod) {
  Json files = Json::array();
  if (plan_mod.contains("files") && plan_mod["files"].is_array()) {
    for (const auto& file : plan_mod["files"]) {
      if (file.is_object() && file.contains("to")) files.push_back(file["to"]);
    }
  }
  const auto hash = plan_mod.find("hash");
  return Json{{"hash", hash != plan_mod.end() && hash->is_string() ? *hash : Json("")}, {"files", std::move(files)}};
}

}  // namespace morvik
