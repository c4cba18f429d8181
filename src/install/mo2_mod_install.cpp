#include "install/mo2_mod_install.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_store.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/random.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "install/verification.hpp"
#include "mo2/extraction_cache.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "install/direct_install.hpp"
#include "install/file_placing.hpp"
#include "install/staging_support.hpp"
#include "mo2/profile_lists.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using PlanJson = nlohmann::ordered_json;
using namespace staging;

constexpr std::string_view kClientFilesMod = "Morvik Kveld Client Files";
constexpr std::string_view kClientScript = "Platform/Plugins/skymp5-client.js";

// Whether the client's files mod needs only its script (and meta.ini) replaced in place.
bool script_only_update(const PlanJson& mod, const std::string& folder_name, const fs::path& final_dir,
                        const fs::path& backup) {
  if (folder_name != kClientFilesMod) return false;
  if (ascii_lower(read_mod_meta(final_dir.parent_path(), folder_name, "morvikKveldManaged")) != "true") return false;
  std::error_code ec;
  // A backup that cannot even be looked at counts as there.
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found ||
      (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)) {
    return false;
  }
  ec.clear();
  if (!is_directory_no_follow(final_dir)) return false;
  const PlanJson& files = plan_mod_files(mod);
  std::size_t changed = 0;
  std::set<std::string> wanted;
  for (const auto& file : files) {
    const std::string to = text_of(json_member(file, "to"));
    if (!file.contains("keep")) {
      if (++changed > 1 || to != kClientScript || !json_member(file, "sha256").is_string()) return false;
    }
    if (is_ignored_file(to)) continue;
    if (!wanted.insert(ascii_lower(to)).second) return false;
  }
  if (!wanted.contains(ascii_lower(std::string(kClientScript)))) return false;
  std::set<std::string> met;
  for (fs::recursive_directory_iterator it(final_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::symlink) return false;
    if (type == fs::file_type::directory) continue;
    const std::string relative = ascii_lower(path_to_generic_utf8(it->path().lexically_relative(final_dir)));
    if (relative == "meta.ini" || is_ignored_file(relative)) continue;
    if (!wanted.contains(relative) || !met.insert(relative).second) return false;
  }
  return !ec && met.size() == wanted.size();
}


}  // namespace

std::expected<void, std::string> install_mod_mo2(const PlanJson& mod, const RunContext& run,
                                                 const StageContext& context) {
  const std::string name = text_of(json_member(mod, "name"));
  const auto folder_name = mod_folder_name(name);
  if (!folder_name) return std::unexpected(folder_name.error());
  const fs::path final_dir = context.mods_dir / path_from_utf8(*folder_name);
  const fs::path backup = context.mods_dir / path_from_utf8(*folder_name + std::string(kSwapBackupSuffix));
  const fs::path staging = context.base / ".b" / std::to_string(context.staging_counter.fetch_add(1));
  const bool script_only = script_only_update(mod, *folder_name, final_dir, backup);

  remove_tree(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec)
    return std::unexpected("Tworzenie folderu przygotowania aktualizacji " + path_to_utf8(staging) + ": " +
                           ec.message());
  bool swapped = false;
  struct Cleanup {
    const fs::path& folder;
    const bool& keep;
    ~Cleanup() {
      if (!keep) remove_tree(folder);
    }
  } cleanup{staging, swapped};

  const PlanJson& files = plan_mod_files(mod);
  LastUse last_use(run.archive_uses, files);
  std::size_t kept = 0;
  std::vector<Placement> placements;
  for (const auto& file : files) {
    if (file.contains("keep")) ++kept;
    if (script_only && file.contains("keep")) continue;
    placements.push_back(Placement{&file, last_use.take(file)});
  }
  if (auto placed = place_files(placements, staging, run.extracted); !placed) return placed;
  const PlanJson& mod_id = json_member(mod, "modId");
  const std::int64_t nexus_id = mod_id.is_number_integer() ? mod_id.get<std::int64_t>() : 0;
  const fs::path meta = staging / "meta.ini";
  if (auto written = write_file_atomic(meta, staging / ("meta.ini.morvik-" + secure_random_hex(8).value_or("tmp")),
                                       managed_mod_meta(*folder_name, nexus_id, text_of(json_member(mod, "hash"))),
                                       FileAccess::standard);
      !written) {
    return std::unexpected("Zapis metadanych moda " + path_to_utf8(meta) + ": " + written.error());
  }
  const std::size_t count = files.size();

  if (script_only) {
    // The script first, meta.ini last: until meta.ini names the new version, the next run still
    // sees the old one and redoes this update.
    if (kept < count) {
      const fs::path target = resolve_existing(final_dir, kClientScript).value_or(final_dir / kClientScript);
      if (auto moved = rename_with_retry("Podmiana skryptu klienta", staging / kClientScript, target, context.pause);
          !moved) {
        return moved;
      }
    }
    if (auto moved = rename_with_retry("Zapis wersji moda", meta, final_dir / "meta.ini", context.pause); !moved)
      return moved;
    context.log.write("[mo2] updated " + *folder_name + " in place (" + std::to_string(count - kept) + " changed, " +
                      std::to_string(kept) + " verified)");
    return {};
  }
  fs::create_directories(context.mods_dir, ec);
  if (ec) return std::unexpected("Tworzenie folderu modów " + path_to_utf8(context.mods_dir) + ": " + ec.message());
  if (auto moved = swap_folder(staging, final_dir, backup, context.base / ".b", context.pause); !moved) return moved;
  swapped = true;
  context.log.write("[mo2] installed " + *folder_name + " (" + std::to_string(count) + " file(s), " +
                    std::to_string(kept) + " kept from the previous install)");
  return {};
}

namespace {

// The mods' order: the plan's `order`, else its mods as they come.
std::vector<std::string> plan_mod_order(const PlanJson& plan) {
  std::vector<std::string> order;
  const PlanJson& plan_order = json_member(plan, "order");
  if (plan_order.is_array() && !plan_order.empty()) {
    for (const auto& entry : plan_order) {
      if (entry.is_string()) order.push_back(entry.get<std::string>());
    }
    return order;
  }
  const PlanJson& mods = json_member(plan, "mods");
  for (const auto& mod : mods.is_array() ? mods : PlanJson::array()) {
    if (const PlanJson& name = json_member(mod, "name"); name.is_string()) order.push_back(name.get<std::string>());
  }
  return order;
}

std::set<std::string> plan_mod_names(const PlanJson& plan) {
  std::set<std::string> names;
  const PlanJson& mods = json_member(plan, "mods");
  for (const auto& mod : mods.is_array() ? mods : PlanJson::array()) {
    if (const PlanJson& name = json_member(mod, "name"); name.is_string()) names.insert(name.get<std::string>());
  }
  return names;
}

// The order as MO2 names its folders (entries that can be no folder are left out), with SKSE's
// own mod last when the order does not place it; separators get their folders.
std::vector<std::string> mod_folders_in_order(std::vector<std::string>& order, const StageContext& context) {
  if (path_exists_no_follow(context.mods_dir / "SKSE") && std::ranges::find(order, "SKSE") == order.end())
    order.push_back("SKSE");
  std::vector<std::string> folders;
  for (const auto& entry : order) {
    if (auto folder = mod_folder_name(entry)) {
      folders.push_back(*folder);
    } else {
      context.log.write("[mo2] order entry left out of the mod list: " + printable(entry));
    }
  }
  std::error_code ec;
  for (const auto& entry : folders) {
    if (!entry.ends_with("_separator")) continue;
    const fs::path folder = context.mods_dir / path_from_utf8(entry);
    if (path_exists_no_follow(folder)) continue;
    fs::create_directories(folder, ec);
    // Best effort: a separator is only a heading in MO2's list.
    if (!ec)
      (void)write_file_atomic(folder / "meta.ini", folder / "meta.ini.morvik-tmp", separator_meta(entry),
                              FileAccess::standard);
  }
  return folders;
}

// The player's own lines of modlist.txt: mods of theirs that are there and that the pack does not
// name.
std::vector<std::string> player_modlist_lines(const StageContext& context, const std::vector<std::string>& folders) {
  const std::set<std::string> order_set(folders.begin(), folders.end());
  std::vector<std::string> lines;
  const auto previous = read_text_file(context.profile_dir / "modlist.txt");
  if (!previous) return lines;
  for (std::string line : text_lines(*previous)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line[0] != '+' && line[0] != '-')) continue;
    const std::string mod_name(trim_blanks(std::string_view(line).substr(1)));
    if (mod_name.empty() || order_set.contains(mod_name) || !is_bare_name(mod_name)) continue;
    if (!path_exists_no_follow(context.mods_dir / path_from_utf8(mod_name))) continue;
    if (ascii_lower(read_mod_meta(context.mods_dir, mod_name, "morvikKveldManaged")) == "true") continue;
    lines.push_back(line);
  }
  return lines;
}

// Managed mods the pack no longer has leave the instance; a swap's backup without its mod folder
// is the only copy of the mod, and goes back instead.
void remove_stale_managed_mods(const StageContext& context, const std::vector<std::string>& order,
                               const std::set<std::string>& current) {
  std::set<std::string> wanted;
  for (const auto& entry : order) {
    if (auto folder = mod_folder_name(entry)) wanted.insert(ascii_lower(*folder));
  }
  // The plan's own mods stay too, whether the order names them or not: else a mod missing from
  // the order would be installed and removed again on every run.
  for (const auto& name : current) {
    if (auto folder = mod_folder_name(name)) wanted.insert(ascii_lower(*folder));
  }
  std::error_code ec;
  for (fs::directory_iterator it(context.mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = path_to_utf8(it->path().filename());
    const std::string lower = ascii_lower(folder);
    if (!is_directory_no_follow(it->path()) || wanted.contains(lower) || lower == "skse") continue;
    if (ascii_lower(read_mod_meta(context.mods_dir, folder, "morvikKveldManaged")) != "true") continue;
    if (lower.ends_with(".stale")) {
      const fs::path installed = it->path().parent_path() / path_from_utf8(folder.substr(0, folder.size() - 6));
      if (!path_exists_no_follow(installed)) {
        std::error_code restored;
        fs::rename(it->path(), installed, restored);
        context.log.write("[mo2] restored " + path_to_utf8(installed.filename()) + " from its interrupted update");
        continue;
      }
    } else if (ascii_lower(read_mod_meta(context.mods_dir, folder, "name")) != lower) {
      continue;  // a managed folder that the player renamed (its meta.ini names another mod) is theirs now
    }
    remove_folder_whole(it->path(), context.base / ".b");
    context.log.write("[mo2] removed stale managed mod: " + folder);
  }
}

// The profile's lists and INIs from the plan; the first list that cannot be written is the error.
std::optional<std::string> write_mo2_profile(const PlanJson& plan, const std::vector<std::string>& folders,
                                             const std::vector<std::string>& player_lines, const StageContext& context) {
  std::optional<std::string> failure;
  const fs::path modlist = context.profile_dir / "modlist.txt";
  if (auto written = write_profile_list(modlist, pack_modlist(folders, player_lines)); !written) {
    failure = "Zapis listy modów " + path_to_utf8(modlist) + ": " + written.error();
  }
  std::vector<std::string> plugin_names;
  const PlanJson& plugins = json_member(plan, "plugins");
  for (const auto& plugin : plugins.is_array() ? plugins : PlanJson::array()) {
    if (plugin.is_string()) plugin_names.push_back(plugin.get<std::string>());
  }
  if (!plugin_names.empty()) {
    const PluginLists lists = pack_plugin_lists(plugin_names);
    for (const auto& [file, lines] : {std::pair{"plugins.txt", &lists.plugins}, std::pair{"loadorder.txt", &lists.load_order}}) {
      const fs::path target = context.profile_dir / file;
      if (auto written = write_profile_list(target, *lines); !written) {
        context.log.write("[mo2] could not sync plugin load order: " + written.error());
        if (!failure) failure = "Zapis listy wtyczek " + path_to_utf8(target) + ": " + written.error();
        break;
      }
    }
  }
  for (const auto& [member, file] : {std::pair{"settings", "settings.ini"}, std::pair{"initweaks", "initweaks.ini"}}) {
    const PlanJson& text = json_member(plan, member);
    if (!text.is_string() || text.get<std::string>().empty()) continue;
    std::string crlf;
    for (const char c : text.get<std::string>()) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const fs::path target = context.profile_dir / file;
    (void)write_file_atomic(target, path_from_utf8(path_to_utf8(target) + ".tmp"), crlf,
                            FileAccess::standard);  // best effort, as MO2 keeps its own
  }
  return failure;
}

// What the next run compares with: the root files' digest and list, and the pack's version.
void record_installed_pack(const RunContext& run, const StageContext& context) {
  nlohmann::json root_files = nlohmann::json::array();
  for (const auto& file : plan_root(run.plan)) {
    if (const PlanJson& to = json_member(file, "to"); to.is_string()) root_files.push_back(to.get<std::string>());
  }
  const PlanJson& root_hash = json_member(run.plan, "rootHash");
  context.settings.set_many(
      {{std::string(settings_keys::kInstalledRootHash), root_hash.is_string() ? root_hash.get<std::string>() : ""},
       {std::string(settings_keys::kRootFiles), std::move(root_files)}});
  if (run.server_version) context.settings.set(std::string(settings_keys::kFilesVersion), *run.server_version);
}

}  // namespace

std::expected<void, std::string> finish_profile(const RunContext& run, const StageContext& context) {
  std::vector<std::string> order = plan_mod_order(run.plan);
  const std::set<std::string> current = plan_mod_names(run.plan);
  if (!run.mo2_mode) {
    forget_dropped_direct_mods(run, context, current);
  } else {
    const bool order_given = !order.empty();  // an empty order removes nothing, SKSE or not
    std::error_code ec;
    fs::create_directories(context.profile_dir, ec);  // a failure shows in the writes below
    const auto folders = mod_folders_in_order(order, context);
    const auto player_lines = player_modlist_lines(context, folders);
    if (order_given) remove_stale_managed_mods(context, order, current);
    if (auto failure = write_mo2_profile(run.plan, folders, player_lines, context)) return std::unexpected(*failure);
  }
  record_installed_pack(run, context);
  return {};
}

}  // namespace morvik
