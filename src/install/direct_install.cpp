#include "install/direct_install.hpp"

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
#include "install/file_placing.hpp"
#include "install/install_state.hpp"
#include "install/staging_support.hpp"
#include "install/verification.hpp"
#include "mo2/extraction_cache.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using PlanJson = nlohmann::ordered_json;
using namespace staging;

// The lower-cased paths of the state file's entries (all, or all but one mod's).
std::set<std::string> claimed_files(const nlohmann::json& state, const std::string& except = {}, bool skip = false) {
  std::set<std::string> claimed;
  const auto& mods = state.contains("mods") ? state["mods"] : nlohmann::json::object();
  if (!mods.is_object()) return claimed;
  for (const auto& [name, entry] : mods.items()) {
    if (skip && name == except) continue;
    if (!entry.is_object() || !entry.contains("files") || !entry["files"].is_array()) continue;
    for (const auto& file : entry["files"]) {
      if (file.is_string()) claimed.insert(ascii_lower(file.get<std::string>()));
    }
  }
  return claimed;
}

fs::path data_dir_of(const fs::path& game) { return resolve_existing(game, "Data").value_or(game / "Data"); }

// Where a game file that a direct-mode mod replaced waits for the mod to leave.
std::optional<fs::path> backup_path(const fs::path& game, const std::string& to) {
  auto joined = safe_join(game / kDirectBackupDir / "Data", ascii_lower(to));
  if (!joined) return std::nullopt;
  return *joined;
}

// Removes a mod's file from Data and puts back the game's own file it had replaced, if any.
void remove_direct_file(const fs::path& game, const std::string& to) {
  if (!check_safe_relative(to)) return;
  if (const auto placed = resolve_existing(data_dir_of(game), to)) {
    std::error_code ignored;  // best effort: a file left behind is overwritten by the next install
    fs::remove(*placed, ignored);
  }
  const auto saved = backup_path(game, to);
  if (!saved || !path_exists_no_follow(*saved)) return;
  if (const auto place = resolve_for_write(data_dir_of(game), to)) {
    std::error_code ec;
    fs::create_directories(place->parent_path(), ec);
    fs::rename(*saved, *place, ec);  // best effort: the saved file stays where it is on failure
  }
}


}  // namespace

namespace {

// What a direct-mode swap changes in Data, written before its first rename: a launcher killed
// midway finds it at its next start and puts the old version back (or, when the state file
// already names the new one, finishes the clean-up).
struct SwapRecord {
  std::string mod;
  std::string hash;         // the new version's; the state file names it once the swap is done
  std::string folder;       // the staging folder's name in kDirectStagingDir
  std::vector<std::pair<std::string, bool>> files;  // (to, something was there before)
  std::vector<std::string> removed;                 // files of the old version this one drops
};

fs::path swap_record_file(const fs::path& game) { return game / std::string(kDirectSwapRecord); }

std::expected<void, std::string> write_swap_record(const fs::path& game, const SwapRecord& record) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [to, existed] : record.files) files.push_back(nlohmann::json{{"to", to}, {"existed", existed}});
  const nlohmann::json doc = {{"mod", record.mod}, {"hash", record.hash}, {"folder", record.folder},
                              {"files", files},    {"removed", record.removed}};
  return write_file_atomic(swap_record_file(game), game / (std::string(kDirectSwapRecord) + ".tmp"), doc.dump(2),
                           FileAccess::standard);
}

std::optional<SwapRecord> read_swap_record(const fs::path& game) {
  const auto text = read_text_file(swap_record_file(game));
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return SwapRecord{};  // unreadable: nothing to undo by it, only to remove
  SwapRecord record{.mod = doc.value("mod", ""), .hash = doc.value("hash", ""), .folder = doc.value("folder", "")};
  for (const auto& file : doc.value("files", nlohmann::json::array())) {
    if (file.is_object() && file.contains("to") && file["to"].is_string() && check_safe_relative(file["to"].get<std::string>())) {
      record.files.emplace_back(file["to"].get<std::string>(), file.value("existed", true));
    }
  }
  for (const auto& to : doc.value("removed", nlohmann::json::array())) {
    if (to.is_string() && check_safe_relative(to.get<std::string>())) record.removed.push_back(to.get<std::string>());
  }
  return record;
}

// The staging folder of one swap: "new" holds the staged files, "old" what they replaced.
fs::path swap_folder_of(const fs::path& game, const std::string& folder) {
  return game / std::string(kDirectStagingDir) / path_from_utf8(folder);
}

// Moves `from` to `to` (creating its folder), replacing what is there; the error is the system's text.
std::expected<void, std::string> move_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Puts back the game's own file that a dropped mod file had replaced (best effort, as before).
void restore_game_file(const fs::path& game, const std::string& to) {
  const auto saved = backup_path(game, to);
  if (!saved || !path_exists_no_follow(*saved)) return;
  const auto place = resolve_for_write(data_dir_of(game), to);
  if (!place || path_exists_no_follow(*place)) return;
  (void)move_over(*saved, *place);  // best effort: the saved file stays where it is on failure
}

// Undoes a swap that did not reach the state file: every file back as it was before.
void roll_back_swap(const fs::path& game, const SwapRecord& record) {
  const fs::path data = data_dir_of(game);
  const fs::path folder = swap_folder_of(game, record.folder);
  const auto back = [&](const std::string& to) {
    const auto old = safe_join(folder / "old", to);
    const auto place = resolve_for_write(data, to);
    if (old && place && path_exists_no_follow(*old)) (void)move_over(*old, *place);  // best effort, as any undo
  };
  for (const auto& [to, existed] : record.files) {
    if (existed) {
      back(to);
    } else if (!resolve_existing(folder / "new", to)) {
      // Placed by the swap where nothing was: it goes again.
      if (const auto placed = resolve_existing(data, to)) {
        std::error_code ignored;
        fs::remove(*placed, ignored);
      }
    }
  }
  for (const auto& to : record.removed) back(to);
}

}  // namespace

void recover_direct_swap(const fs::path& game, Log& log) {
  const auto record = read_swap_record(game);
  std::error_code ignored;  // best effort: what stays is found and removed again at the next start
  if (record) {
    const nlohmann::json state = read_install_state(game);
    const auto& mods = state.contains("mods") && state["mods"].is_object() ? state["mods"] : nlohmann::json::object();
    const bool done = !record->mod.empty() && mods.contains(record->mod) && mods[record->mod].is_object() &&
                      mods[record->mod].value("hash", nlohmann::json()) == record->hash;
    if (done) {
      for (const auto& to : record->removed) restore_game_file(game, to);
      log.write("[install] finished the interrupted update of " + printable(record->mod));
    } else {
      roll_back_swap(game, *record);
      log.write("[install] put " + printable(record->mod) + " back as it was before its interrupted update");
    }
    fs::remove(swap_record_file(game), ignored);
  }
  fs::remove_all(game / std::string(kDirectStagingDir), ignored);
  fs::remove(game / (std::string(kDirectSwapRecord) + ".tmp"), ignored);
}

namespace {

// A file that materialize_file was writing when its run ended: "{name}.morvik-{16 hex digits}".
bool is_left_temporary(std::string_view name) {
  const auto at = name.rfind(".morvik-");
  if (at == std::string_view::npos) return false;
  const std::string_view tail = name.substr(at + 8);
  return tail == "part" || (tail.size() == 16 && std::ranges::all_of(tail, [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            }));
}

}  // namespace

std::size_t sweep_left_temporaries(const fs::path& game, const PlanJson& plan, bool direct) {
  std::set<fs::path> folders = {game};
  if (direct) {
    // Each folder looked up once, however many files of the pack it holds.
    std::set<std::string> relative;
    const PlanJson& mods = json_member(plan, "mods");
    for (const auto& mod : mods.is_array() ? mods : PlanJson::array()) {
      for (const auto& file : plan_mod_files(mod)) {
        const std::string to = text_of(json_member(file, "to"));
        const auto slash = to.rfind('/');
        if (slash != std::string::npos && check_safe_relative(to)) relative.insert(ascii_lower(to.substr(0, slash)));
      }
    }
    const fs::path data = data_dir_of(game);
    folders.insert(data);
    for (const auto& folder : relative) {
      if (const auto found = resolve_existing(data, folder)) folders.insert(*found);
    }
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status;
      if (it->symlink_status(status).type() != fs::file_type::regular) continue;
      if (!is_left_temporary(path_to_utf8(it->path().filename()))) continue;
      std::error_code ignored;  // best effort: it is tried again at the next start
      if (fs::remove(it->path(), ignored)) ++removed;
    }
  }
  return removed;
}

std::expected<void, std::string> install_mod_direct(const PlanJson& mod, const RunContext& run,
                                                    const StageContext& context) {
  const std::string name = text_of(json_member(mod, "name"));
  const fs::path data = data_dir_of(run.game);
  nlohmann::json state = read_install_state(run.game);
  const std::set<std::string> others = claimed_files(state, name, true);
  const std::set<std::string> everyone = claimed_files(state);
  const PlanJson& files = plan_mod_files(mod);
  LastUse last_use(run.archive_uses, files);

  // 1. The new files, whole and checked, in a staging folder beside Data (on its own disk, so the
  // swap is renames only). A run that ends here leaves Data as it was.
  const std::string folder_name = std::to_string(context.staging_counter.fetch_add(1));
  const fs::path folder = swap_folder_of(run.game, folder_name);
  remove_tree(folder);
  std::vector<Placement> placements;
  for (const auto& file : files) placements.push_back(Placement{&file, last_use.take(file)});
  if (auto staged = place_files(placements, folder / "new", run.extracted); !staged) {
    remove_tree(folder);
    return staged;
  }

  // 2. A file of the game's own (no mod of the pack put it there) is kept aside, once, before a mod
  // replaces it: it comes back when the mod leaves the pack. The copy is a second link, so the
  // game file stays in place until the swap.
  SwapRecord record{.mod = name, .hash = text_of(json_member(mod, "hash")), .folder = folder_name};
  std::set<std::string> listed;
  std::vector<fs::path> links_made;
  const auto undo_links = [&] {
    for (const auto& link : links_made) {
      std::error_code ignored;  // best effort: an extra link of an unchanged game file harms nothing
      fs::remove(link, ignored);
    }
  };
  for (const auto& file : files) {
    const std::string to = text_of(json_member(file, "to"));
    if (!listed.insert(ascii_lower(to)).second) continue;  // named twice: the staging holds the later one
    const auto present = resolve_existing(data, to);
    record.files.emplace_back(to, present.has_value());
    if (!present || everyone.contains(ascii_lower(to)) || file.contains("keep")) continue;
    const auto saved = backup_path(run.game, to);
    std::error_code ec;
    if (!saved || path_exists_no_follow(*saved) || fs::symlink_status(*present, ec).type() != fs::file_type::regular) continue;
    fs::create_directories(saved->parent_path(), ec);
    if (!ec) fs::create_hard_link(*present, *saved, ec);
    if (ec) {
      ec.clear();
      if (auto copied = copy_file_whole(*present, *saved); !copied) ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
      undo_links();
      remove_tree(folder);
      return std::unexpected("nie udało się zachować pliku gry " + to + ": " + ec.message());
    }
    links_made.push_back(*saved);
  }
  // What the previous version placed and this one no longer lists goes, unless another mod has it.
  const auto& entries = state.contains("mods") && state["mods"].is_object() ? state["mods"] : nlohmann::json::object();
  if (entries.contains(name) && entries[name].is_object() && entries[name].contains("files") &&
      entries[name]["files"].is_array()) {
    for (const auto& old : entries[name]["files"]) {
      if (!old.is_string() || !check_safe_relative(old.get<std::string>())) continue;
      const std::string lower = ascii_lower(old.get<std::string>());
      if (!listed.contains(lower) && !others.contains(lower)) record.removed.push_back(old.get<std::string>());
    }
  }

  // 3. The swap: recorded first, then the old files out of the way and the new ones in.
  if (auto recorded = write_swap_record(run.game, record); !recorded) {
    undo_links();
    remove_tree(folder);
    return std::unexpected("Zapis " + std::string(kDirectSwapRecord) + ": " + recorded.error());
  }
  const auto fail = [&](std::string error) -> std::expected<void, std::string> {
    roll_back_swap(run.game, record);
    std::error_code ignored;
    fs::remove(swap_record_file(run.game), ignored);
    remove_tree(folder);
    return std::unexpected(std::move(error));
  };
  const auto set_old_aside = [&](const std::string& to) -> std::expected<void, std::string> {
    const auto present = resolve_existing(data, to);
    if (!present) return {};
    const auto old = safe_join(folder / "old", to);
    if (!old) return std::unexpected("niedozwolona ścieżka " + to);
    return move_over(*present, *old);
  };
  for (const auto& [to, existed] : record.files) {
    if (existed) {
      if (auto aside = set_old_aside(to); !aside) return fail(to + ": " + aside.error());
    }
    const auto staged = resolve_existing(folder / "new", to);
    const auto place = resolve_for_write(data, to);
    if (!staged || !place) return fail("niedozwolona ścieżka " + to);
    if (auto moved = move_over(*staged, *place); !moved) return fail(to + ": " + moved.error());
  }
  for (const auto& to : record.removed) {
    if (auto aside = set_old_aside(to); !aside) return fail(to + ": " + aside.error());
  }

  // 4. The state file names the new version: from here the swap counts as done.
  if (!state.contains("mods") || !state["mods"].is_object()) state["mods"] = nlohmann::json::object();
  state["mods"][name] = install_state_entry(nlohmann::json(mod));
  if (auto written = write_install_state(run.game, state); !written) {
    return fail("Zapis " + std::string(kInstallStateFile) + ": " + written.error());
  }
  for (const auto& to : record.removed) restore_game_file(run.game, to);
  std::error_code ignored;  // best effort: the next start removes what stays
  fs::remove(swap_record_file(run.game), ignored);
  remove_tree(folder);
  fs::remove(run.game / std::string(kDirectStagingDir), ignored);  // only when empty
  return {};
}


// Without MO2: the mods the pack dropped leave the game folder (their files that no other mod
// claims) and the state file.
void forget_dropped_direct_mods(const RunContext& run, const StageContext& context, const std::set<std::string>& current) {
  nlohmann::json state = read_install_state(run.game);
  if (!state["mods"].is_object()) state["mods"] = nlohmann::json::object();
  std::set<std::string> claimed;
  std::vector<std::string> dropped;
  for (const auto& [key, entry] : state["mods"].items()) {
    if (!current.contains(key)) {
      dropped.push_back(key);
      continue;
    }
    if (!entry.is_object() || !entry.contains("files") || !entry["files"].is_array()) continue;
    for (const auto& file : entry["files"]) {
      if (file.is_string()) claimed.insert(ascii_lower(file.get<std::string>()));
    }
  }
  for (const auto& key : dropped) {
    const auto& entry = state["mods"][key];
    if (entry.is_object() && entry.contains("files") && entry["files"].is_array()) {
      for (const auto& file : entry["files"]) {
        if (file.is_string() && !claimed.contains(ascii_lower(file.get<std::string>()))) {
          remove_direct_file(run.game, file.get<std::string>());
        }
      }
    }
    state["mods"].erase(key);
    context.log.write("[mo2] removed dropped mod " + printable(key) + " from the game folder");
  }
  if (!dropped.empty()) {
    // Best effort: an entry left behind is removed again by the next run.
    if (auto written = write_install_state(run.game, state); !written) context.log.write("[install] " + written.error());
  }
}


}  // namespace morvik
