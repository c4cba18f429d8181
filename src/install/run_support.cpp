#include "install/run_support.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "game/game_location.hpp"
#include "game/process_tests.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSteamSuffix = "-steam17104";

std::optional<std::uint64_t> version_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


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

std::optional<ClientVersion> parse_client_version(std::string_view text) {
  ClientVersion version;
  if (text.size() > 10 && text.ends_with(kSteamSuffix)) {
    version.steam_17104 = true;
    text.remove_suffix(kSteamSuffix.size());
  }
  if (const auto split = text.find("-v5."); split != std::string_view::npos) {
    version.build = version_number(text.substr(split + 4));
    if (!version.build) return std::nullopt;
    text = text.substr(0, split);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // exactly three numbers
    const auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

bool is_newer_version(std::string_view candidate, std::string_view installed) {
  const auto a = parse_client_version(candidate);
  const auto b = parse_client_version(installed);
  if (!a || !b || a->steam_17104 != b->steam_17104) return false;
  constexpr auto kNewest = std::numeric_limits<std::uint64_t>::max();
  return std::tuple(a->major, a->minor, a->patch, a->build.value_or(kNewest)) >
         std::tuple(b->major, b->minor, b->patch, b->build.value_or(kNewest));
}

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

std::optional<std::string> check_processes_for_update(App& app) {
  if (game_busy(app)) return "Skyrim lub SKSE nadal działa. Zamknij grę i ponów aktualizację.";
  // A process list that cannot be read counts as MO2 running: an update never pulls files from
  // under it.
  if (app.settings().get(settings_keys::kMo2Enabled) == true && process_may_run(app, kModOrganizerImage)) {
    return "Mod Organizer 2 nadal działa. Zamknij go i ponów aktualizację.";
  }
  return std::nullopt;
}

}  // namespace morvik
