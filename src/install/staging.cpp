#include "install/staging.hpp"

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
#include "mo2/profile_lists.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using PlanJson = nlohmann::ordered_json;

constexpr std::string_view kClientFilesMod = "Morvik Kveld Client Files";
constexpr std::string_view kClientScript = "Platform/Plugins/skymp5-client.js";


bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;  // best effort: a leftover is removed again before its name is used
  fs::remove_all(path, ignored);
}

// A file's `from` as the case-insensitive lookup finds it: letter case, "\\" or "/", empty and "."
// segments make no difference.
std::string source_key(const PlanJson& file) {
  std::string key;
  std::string segment;
  const std::string from = ascii_lower(text_of(json_member(file, "from"))) + "/";
  for (const char c : from) {
    if (c != '/' && c != '\\') {
      segment += c;
      continue;
    }
    if (!segment.empty() && segment != ".") key += (key.empty() ? "" : "/") + segment;
    segment.clear();
  }
  return key;
}

// Whether the file of `from` in its archive is needed by nothing after this install: the archive's
// last user, and no other file of the same list takes it.
struct LastUse {
  const std::map<std::string, std::size_t>& uses;
  // (archive, `from` folded as the file is found) → files taking it
  std::map<std::pair<std::string, std::string>, std::size_t> takes;

  LastUse(const std::map<std::string, std::size_t>& archive_uses, const PlanJson& files) : uses(archive_uses) {
    for (const auto& file : files) {
      if (file.is_object() && !file.contains("keep")) ++takes[{archive_id_of(file), source_key(file)}];
    }
  }
  // Counts the file as taken; true when it was the last one to need its source.
  bool take(const PlanJson& file) {
    if (file.contains("keep")) return false;
    const std::string archive = archive_id_of(file);
    const auto count = uses.find(archive);
    if (archive.empty() || count == uses.end() || count->second != 1) return false;
    return --takes[{archive, source_key(file)}] == 0;
  }
};

std::string file_place_error(const PlanJson& file, const std::string& error) {
  const std::string to = text_of(json_member(file, "to"));
  if (!file.contains("archive")) return to + ": " + error + " [inline]";
  return to + ": " + error + " [archive " + archive_id_of(file) + ", from " + text_of(json_member(file, "from")) + "]";
}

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
  if (!saved || !exists_no_follow(*saved)) return;
  if (const auto place = resolve_for_write(data_dir_of(game), to)) {
    std::error_code ec;
    fs::create_directories(place->parent_path(), ec);
    fs::rename(*saved, *place, ec);  // best effort: the saved file stays where it is on failure
  }
}

}  // namespace

std::expected<void, std::string> materialize_file(const PlanJson& file, const fs::path& root,
                                                  const std::map<std::string, fs::path>& extracted, bool last_use) {
  const std::string to = text_of(json_member(file, "to"));
  if (auto safe = check_safe_relative(to); !safe) return std::unexpected("niedozwolona ścieżka (" + safe.error() + ")");
  const auto destination = resolve_for_write(root, to);
  if (!destination) return std::unexpected(std::string("niedozwolona ścieżka"));
  std::error_code ec;
  fs::create_directories(destination->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  // Every new file is made under a name of its own beside the destination and takes the
  // destination's name only once its digest is right: a wrong file never replaces a good one, and
  // a link at the destination is replaced, never written through.
  const fs::path temp = path_from_utf8(path_to_utf8(*destination) + ".morvik-" + secure_random_hex(8).value_or("part"));
  const PlanJson& expected = json_member(file, "sha256");
  const auto discard = [&temp] {
    std::error_code ignored;  // best effort: the staging folder goes anyway, Data keeps a stray part
    fs::remove(temp, ignored);
  };
  const auto settle = [&]() -> std::expected<void, std::string> {
    std::error_code renamed;
    fs::rename(temp, *destination, renamed);
    if (!renamed) return {};
    discard();
    return std::unexpected(renamed.message());
  };

  const PlanJson& keep = json_member(file, "keep");
  if (keep.is_string()) {
    const fs::path kept = path_from_utf8(keep.get<std::string>());
    if (kept.lexically_normal() == destination->lexically_normal()) return {};
    const bool copy_kept = json_member(file, "copyKept") == true;
    if (!copy_kept) {
      fs::create_hard_link(kept, temp, ec);
      if (!ec) return settle();
    }
    Sha256Stream stream;
    const auto copied = copy_file_whole(kept, temp, {}, [&stream](std::string_view bytes) { stream.update(bytes); });
    if (!copied) return std::unexpected("nie udało się zachować " + path_to_utf8(kept) + ": " + copied.error());
    // A copy is only what was there when it was read: it is checked whenever the plan knows the digest.
    const auto written = stream.finish();
    if ((copy_kept || expected.is_string()) && (!written || !same_digest(*written, text_of(expected)))) {
      discard();
      return std::unexpected("Plik poprzedniej instalacji zmienił się podczas kopiowania: " + path_to_utf8(kept));
    }
    return settle();
  }

  const auto check = [&](const std::optional<std::string>& digest) -> std::expected<void, std::string> {
    if (!digest) return std::unexpected(std::string("nie można obliczyć sumy kontrolnej"));
    if (expected.is_string() && !same_digest(*digest, expected.get<std::string>())) {
      return std::unexpected("niezgodna suma kontrolna: " + to);
    }
    return {};
  };
  const PlanJson& inline_bytes = json_member(file, "inline");
  if (inline_bytes.is_string()) {
    auto bytes = base64_decode(inline_bytes.get<std::string>());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto right = check(sha256_hex(*bytes)); !right) return right;
    const fs::path part = path_from_utf8(path_to_utf8(temp) + ".tmp");
    if (auto written = write_file_atomic(temp, part, *bytes, FileAccess::standard); !written)
      return std::unexpected(written.error());
    return settle();
  }

  const std::string id = archive_id_of(file);
  const auto folder = extracted.find(id);
  if (id.empty() || folder == extracted.end())
    return std::unexpected("archive " + printable(id) + " was not extracted");
  const std::string from = text_of(json_member(file, "from"));
  const std::string missing = "Nie znaleziono pliku " + printable(from) + " w archiwum " + printable(id);
  if (!check_safe_relative(from)) return std::unexpected(missing);
  // Windows finds a file whatever the letter case of the plan's spelling: so does the launcher.
  const auto source = resolve_existing(folder->second, from);
  if (!source || fs::symlink_status(*source, ec).type() != fs::file_type::regular) return std::unexpected(missing);
  // Only a file inside the unpacked archive, reached through no link of any kind.
  std::error_code real_error;
  std::error_code inside_error;
  const fs::path real = fs::weakly_canonical(*source, real_error);
  const fs::path inside = fs::weakly_canonical(folder->second, inside_error);
  if (real_error || inside_error || real.lexically_relative(inside).empty() ||
      *real.lexically_relative(inside).begin() == "..") {
    return std::unexpected(missing);
  }
  std::optional<std::string> digest;
  bool moved = false;
  if (last_use) {
    // Nothing else of this run needs the unpacked file: it changes folders instead of being copied.
    fs::rename(*source, temp, ec);
    moved = !ec;
    if (moved) digest = expected.is_string() ? sha256_file(temp) : std::optional<std::string>("");
  }
  if (!moved) {
    Sha256Stream stream;
    const auto copied = copy_file_whole(*source, temp, {}, [&stream](std::string_view bytes) { stream.update(bytes); });
    if (!copied) return std::unexpected(copied.error());
    digest = stream.finish();
  }
  if (auto right = check(digest); !right) {
    discard();
    return right;
  }
  return settle();
}

void prepare_staging(RunContext& run, const StageContext& context) {
  // Leftovers of an interrupted run: its unpacked archives are not trusted, and no staging folder
  // of another process can be in use (one install runs at a time).
  remove_tree(context.base / ".x");
  remove_tree(context.base / ".b");
  run.archive_uses.clear();
  run.extracted.clear();
  const PlanJson& mods = json_member(run.plan, "mods");
  for (const std::size_t index : run.install_list) {
    if (!mods.is_array() || index >= mods.size()) continue;
    for (const auto& id : needed_archives(plan_mod_files(mods[index]))) ++run.archive_uses[id];
  }
  if (run.root.needs_root) {
    for (const auto& id : needed_archives(plan_root(run.plan))) ++run.archive_uses[id];
  }
  run.remaining = run.install_list;
  run.handled = 0;
}

namespace {

// One use of each archive is over; an archive no longer needed loses its unpacked folder.
void release_archives(RunContext& run, const StageContext& context, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto count = run.archive_uses.find(id);
    if (count == run.archive_uses.end()) continue;
    if (count->second > 0) --count->second;
    if (count->second > 0) continue;
    run.extracted.erase(id);
    if (!is_bare_name(id)) continue;
    const fs::path folder = context.base / ".x" / path_from_utf8(id);
    remove_tree(folder);
    if (exists_no_follow(folder)) {
      std::error_code ignored;  // the folder is distrusted once its marker is gone
      fs::remove(context.base / ".x" / path_from_utf8(id + ".complete"), ignored);
    }
  }
}

std::expected<void, std::string> extract_for(RunContext& run, const StageContext& context,
                                             const std::vector<std::string>& ids,
                                             const std::function<void(unsigned)>& on_percent) {
  const ExtractionCache cache{.base = context.base, .seven_zip = context.seven_zip, .log = context.log};
  auto folders = extract_archives(cache, ids, run.available, on_percent);
  if (!folders) return std::unexpected(folders.error());
  for (auto& [id, folder] : *folders) run.extracted[id] = std::move(folder);
  return {};
}

}  // namespace

void install_ready_mods(RunContext& run, const StageContext& context) {
  const PlanJson& mods = json_member(run.plan, "mods");
  if (!mods.is_array()) return;
  const auto total = static_cast<std::int64_t>(run.install_list.size());
  std::vector<std::size_t> ready;
  for (const std::size_t index : run.remaining) {
    if (index >= mods.size()) continue;
    const auto ids = needed_archives(plan_mod_files(mods[index]));
    if (std::ranges::all_of(ids, [&](const std::string& id) { return run.available.contains(id); }))
      ready.push_back(index);
  }
  for (const std::size_t index : ready) {
    if (run.cancel.stop_requested()) return;  // the rest stays to do; the caller reports the cancel
    std::erase(run.remaining, index);
    ++run.handled;
    const PlanJson& mod = mods[index];
    const std::string name = text_of(json_member(mod, "name"));
    const auto counter = static_cast<std::int64_t>(run.handled);
    const std::string label = "Instalowanie " + name + "… ";
    context.progress(label + "0%", counter, total);
    const auto ids = needed_archives(plan_mod_files(mod));
    auto installed = extract_for(run, context, ids, [&](unsigned percent) {
      if (percent > 0) context.progress(label + std::to_string(percent) + "%", counter, total);  // 0% was said
    });
    if (installed)
      installed = run.mo2_mode ? install_mod_mo2(mod, run, context) : install_mod_direct(mod, run, context);
    if (!installed) run.failures.push_back(name + " (" + installed.error() + ")");
    release_archives(run, context, ids);
  }
}

namespace {

struct Placement {
  const PlanJson* file;
  bool last_use;
};

// Places the files of one staging folder, as many at a time as there are cores (up to four): each
// file is read, hashed and written on its own, and the disk and the cores stay busy. A list that
// names one place twice is placed in order instead, so that the later file wins. The error is the
// first failure in the list's order among those tried.
std::expected<void, std::string> place_files(const std::vector<Placement>& placements, const fs::path& root,
                                             const std::map<std::string, fs::path>& extracted) {
  // The folders first, one at a time: two files in "Meshes" and "meshes" must find one folder, as
  // they would if placed in turn. A place named twice (in any spelling) keeps the list's order.
  std::set<std::string> places;
  bool repeated = false;
  for (const auto& placement : placements) {
    const std::string to = text_of(json_member(*placement.file, "to"));
    if (!check_safe_relative(to)) continue;  // refused again, with its reason, when it is placed
    const auto destination = resolve_for_write(root, to);
    if (!destination) continue;
    std::error_code ignored;  // a folder that cannot be made fails its file below
    fs::create_directories(destination->parent_path(), ignored);
    repeated |= !places.insert(ascii_lower(path_to_utf8(destination->lexically_normal()))).second;
  }
  const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::optional<std::string>> errors(placements.size());
  std::atomic<bool> failed{false};
  // Copies first, then the files moved out of the unpacked archive: a move must never take a
  // source that a copy still reads.
  for (const bool moves : {false, true}) {
    std::vector<std::size_t> batch;
    for (std::size_t i = 0; i < placements.size(); ++i) {
      if (placements[i].last_use == moves) batch.push_back(i);
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t k = next++; k < batch.size() && !failed; k = next++) {
        const std::size_t i = batch[k];
        const PlanJson& file = *placements[i].file;
        try {
          if (auto placed = materialize_file(file, root, extracted, placements[i].last_use); !placed) {
            errors[i] = file_place_error(file, placed.error());
            failed = true;
          }
        } catch (const std::exception& error) {
          errors[i] = file_place_error(file, error.what());
          failed = true;
        }
      }
    };
    const unsigned workers =
        repeated ? 1 : std::min<unsigned>(cores, static_cast<unsigned>(std::max<std::size_t>(batch.size(), 1)));
    std::vector<std::jthread> helpers;
    for (unsigned w = 1; w < workers; ++w) helpers.emplace_back(work);
    work();
  }
  for (const auto& error : errors) {
    if (error) return std::unexpected(*error);
  }
  return {};
}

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
  if (!is_plain_directory(final_dir)) return false;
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
  if (!saved || !exists_no_follow(*saved)) return;
  const auto place = resolve_for_write(data_dir_of(game), to);
  if (!place || exists_no_follow(*place)) return;
  (void)move_over(*saved, *place);  // best effort: the saved file stays where it is on failure
}

// Undoes a swap that did not reach the state file: every file back as it was before.
void roll_back_swap(const fs::path& game, const SwapRecord& record) {
  const fs::path data = data_dir_of(game);
  const fs::path folder = swap_folder_of(game, record.folder);
  const auto back = [&](const std::string& to) {
    const auto old = safe_join(folder / "old", to);
    const auto place = resolve_for_write(data, to);
    if (old && place && exists_no_follow(*old)) (void)move_over(*old, *place);  // best effort, as any undo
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
    if (!saved || exists_no_follow(*saved) || fs::symlink_status(*present, ec).type() != fs::file_type::regular) continue;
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

void install_root_files(RunContext& run, const StageContext& context) {
  const PlanJson& root = plan_root(run.plan);
  const auto ids = needed_archives(root);
  auto installed = extract_for(run, context, ids, {});
  if (installed) {
    LastUse last_use(run.archive_uses, root);
    for (const auto& file : root) {
      installed = materialize_file(file, run.game, run.extracted, last_use.take(file));
      if (!installed) {
        installed = std::unexpected(file_place_error(file, installed.error()));
        break;
      }
    }
  }
  if (!installed) run.failures.push_back("pliki głównego folderu gry (" + installed.error() + ")");
  release_archives(run, context, ids);
}

void discard_extractions(RunContext& run, const StageContext& context) {
  run.extracted.clear();
  remove_tree(context.base / ".x");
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

// The order as MO2 names its folders (entries that can be no folder are left out), with SKSE's
// own mod last when the order does not place it; separators get their folders.
std::vector<std::string> mod_folders_in_order(std::vector<std::string>& order, const StageContext& context) {
  if (exists_no_follow(context.mods_dir / "SKSE") && std::ranges::find(order, "SKSE") == order.end())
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
    if (exists_no_follow(folder)) continue;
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
    if (!exists_no_follow(context.mods_dir / path_from_utf8(mod_name))) continue;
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
    if (!is_plain_directory(it->path()) || wanted.contains(lower) || lower == "skse") continue;
    if (ascii_lower(read_mod_meta(context.mods_dir, folder, "morvikKveldManaged")) != "true") continue;
    if (lower.ends_with(".stale")) {
      const fs::path installed = it->path().parent_path() / path_from_utf8(folder.substr(0, folder.size() - 6));
      if (!exists_no_follow(installed)) {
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
