#include "install/verification.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/log.hpp"
#include "common/file_digest_cache.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "install/install_state.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::uint64_t> unsigned_size(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

const Json& files_of(const Json& mod) {
  static const Json empty = Json::array();
  const Json& files = json_member(mod, "files");
  return files.is_array() ? files : empty;
}


// Digests of several files at once, one worker per core: the disk and both cores stay busy.
// `done` hears each file's index as it finishes (on the worker, one at a time). An unreadable file
// gets the empty digest. A fault in a worker stops the others and is raised here once all have ended.
// Set on the threads that check several mods at once: they hash their own files alone.
thread_local bool t_checking_in_parallel = false;

std::vector<std::string> digests_of(const std::vector<fs::path>& files, FileDigestCache& cache,
                                    const std::function<void(std::size_t)>& done = {}) {
  std::vector<std::string> out(files.size());
  std::atomic<std::size_t> next{0};
  std::mutex report;
  std::exception_ptr fault;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        out[i] = cache.digest(files[i]);
        if (done) {
          const std::scoped_lock lock(report);
          done(i);
        }
      }
    } catch (...) {
      const std::scoped_lock lock(report);
      if (!fault) fault = std::current_exception();
      next = files.size();
    }
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t workers = t_checking_in_parallel
                                    ? 1
                                    : std::min<std::size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
    try {
      for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {  // no thread to be had: this one does it all
    }
    work();
  }  // every worker has ended here
  if (fault) std::rethrow_exception(fault);
  return out;
}

// Whether `text` ends in `ending` (lower case) without regard to ASCII letter case.
bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  const std::string_view tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    const char c = tail[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != ending[i]) return false;
  }
  return true;
}

bool same_digest(std::string_view a, std::string_view b) { return !a.empty() && ascii_lower(a) == ascii_lower(b); }

using WalkedFile = ListedFile;

// The regular files under `folder` (links are not followed, nor counted) in path order, or nothing
// when the folder cannot be walked. One stat per file, as the walk reads each size.
std::optional<std::vector<WalkedFile>> walk(const fs::path& folder) {
  auto files = list_regular_files(folder);
  if (files) std::ranges::sort(*files, {}, &WalkedFile::relative);
  return files;
}

// MO2 rewrites the mod's own meta.ini, and logs come and go: neither says anything about the mod.
bool left_out_of_size(std::string_view relative) {
  return (relative.size() == 8 && ends_with_ignoring_case(relative, "meta.ini")) || is_ignored_file(relative);
}

std::optional<std::string> size_problem(const Json& mod, const std::optional<std::vector<WalkedFile>>& files,
                                        const std::string& name, Log& log) {
  std::uint64_t expected_total = 0;
  for (const auto& file : files_of(mod)) {
    const auto size = unsigned_size(json_member(file, "size"));
    if (!size) return std::nullopt;  // a size the plan does not give: the digests decide alone
    // Counted as the folder is measured: a plan compiled from a reference install lists meta.ini too.
    const Json& to = json_member(file, "to");
    if (!to.is_string() || !left_out_of_size(to.get_ref<const std::string&>())) expected_total += *size;
  }
  if (!files) {
    log.write("[install] " + name + ": folder unreadable during verify - skipping size check");
    return std::nullopt;
  }
  std::uint64_t actual = 0;
  for (const auto& file : *files) {
    if (!left_out_of_size(file.relative)) actual += file.size;
  }
  if (actual == expected_total) return std::nullopt;
  // Only a folder of the wrong size is looked at file by file, to say what differs.
  std::map<std::string, std::uint64_t> expected;
  for (const auto& file : files_of(mod)) {
    const std::string to = text_of(json_member(file, "to"));
    if (!left_out_of_size(to)) expected[ascii_lower(to)] = *unsigned_size(json_member(file, "size"));
  }
  std::vector<std::string> detail;
  std::set<std::string> seen;
  for (const auto& file : *files) {
    if (left_out_of_size(file.relative)) continue;
    const std::string key = ascii_lower(file.relative);
    seen.insert(key);
    const auto it = expected.find(key);
    if (it == expected.end()) {
      detail.push_back("unlisted " + file.relative + " " + std::to_string(file.size) + " bytes");
    } else if (it->second != file.size) {
      detail.push_back(file.relative + " " + std::to_string(file.size) + " bytes, not " + std::to_string(it->second));
    }
  }
  for (const auto& [key, size] : expected) {
    if (!seen.contains(key)) detail.push_back("missing " + key);
  }
  std::string joined;
  for (const auto& item : detail) joined += (joined.empty() ? "" : ", ") + item;
  log.write("[install] " + name + ": folder is " + std::to_string(actual) + " bytes, manifest expects " +
            std::to_string(expected_total) + " (" + joined + ") - repairing");
  return std::string("size");
}

ModCheck verify_mo2_mod(const Json& mod, const VerifyContext& context) {
  const std::string name = text_of(json_member(mod, "name"));
  const auto folder_name = mod_folder_name(name);
  if (!folder_name) return ModCheck::needs_install;
  const fs::path folder = context.mods_dir / path_from_utf8(*folder_name);
  std::error_code ec;
  const Json& hash = json_member(mod, "hash");
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || !hash.is_string() || hash.get_ref<const std::string&>().empty() ||
      read_mod_meta(context.mods_dir, *folder_name, "morvikKveldHash") != hash.get_ref<const std::string&>()) {
    return ModCheck::needs_install;
  }
  const auto walked = walk(folder);
  if (size_problem(mod, walked, name, context.log)) return ModCheck::needs_install;

  // Every file of the plan may be there; those with a digest must match it.
  std::set<std::string> planned;
  std::map<std::string, std::string> expected;  // lower-case path → lower-case digest
  for (const auto& file : files_of(mod)) {
    const Json& to = json_member(file, "to");
    if (!to.is_string() || !is_digest_compared(to.get_ref<const std::string&>())) continue;
    const std::string key = ascii_lower(to.get_ref<const std::string&>());
    planned.insert(key);
    if (const Json& sha = json_member(file, "sha256"); sha.is_string()) expected[key] = ascii_lower(sha.get_ref<const std::string&>());
  }
  std::optional<std::string> reason;
  if (!walked) {
    reason = "unreadable folder";
  } else {
    std::vector<const WalkedFile*> listed;
    for (const auto& file : *walked) {
      if (is_digest_compared(file.relative)) listed.push_back(&file);
    }
    std::vector<const WalkedFile*> to_hash;
    for (const WalkedFile* file : listed) {
      const std::string key = ascii_lower(file->relative);
      if (!planned.contains(key)) {
        reason = "unexpected file " + file->relative;
        break;
      }
      if (expected.contains(key)) to_hash.push_back(file);
    }
    if (!reason) {
      std::vector<fs::path> paths;
      for (const WalkedFile* file : to_hash) paths.push_back(folder / path_from_utf8(file->relative));
      const auto digests = digests_of(paths, context.digests);
      for (std::size_t i = 0; i < to_hash.size() && !reason; ++i) {
        // A file that cannot be read proves nothing: the mod is installed again, never trusted.
        if (digests[i].empty()) reason = "unreadable file " + to_hash[i]->relative;
        else if (!same_digest(digests[i], expected[ascii_lower(to_hash[i]->relative)])) reason = "modified file " + to_hash[i]->relative;
      }
    }
    if (!reason) {
      std::set<std::string> present;
      for (const WalkedFile* file : listed) present.insert(ascii_lower(file->relative));
      for (const auto& key : planned) {
        if (!present.contains(key)) {
          reason = "missing file " + key;
          break;
        }
      }
    }
  }
  if (!reason) return ModCheck::intact;
  context.log.write("[install] " + name + ": " + *reason + " - repairing");
  return ModCheck::needs_install;
}

// `state` is the direct-mode state file, read once per run.
ModCheck verify_direct_mod(const Json& mod, const RunContext& run, const VerifyContext& context, const nlohmann::json& state) {
  const std::string name = text_of(json_member(mod, "name"));
  const auto entry = state["mods"].find(name);
  const Json& hash = json_member(mod, "hash");
  std::optional<std::string> reason;
  if (entry == state["mods"].end() || !entry->is_object() || !hash.is_string() ||
      hash.get_ref<const std::string&>().empty() || entry->value("hash", nlohmann::json()) != hash) {
    reason = "not installed at this version";
  }
  const auto data = resolve_existing(run.game, "Data");
  std::vector<std::pair<std::string, fs::path>> to_hash;  // (to, file) in plan order
  std::vector<std::string> to_hash_expected;
  for (const auto& file : files_of(mod)) {
    if (reason) break;
    const std::string to = text_of(json_member(file, "to"));
    if (is_ignored_file(to)) continue;
    const auto found = data ? resolve_existing(*data, to) : std::nullopt;
    std::error_code ec;
    if (!found || !fs::is_regular_file(*found, ec)) {
      reason = "missing file " + to;
      break;
    }
    if (const auto size = unsigned_size(json_member(file, "size")); size && fs::file_size(*found, ec) != *size) {
      reason = "resized file " + to;
      break;
    }
    if (is_digest_compared(to) && json_member(file, "sha256").is_string()) {
      to_hash.emplace_back(to, *found);
      to_hash_expected.push_back(json_member(file, "sha256").get<std::string>());
    }
  }
  if (!reason && !to_hash.empty()) {
    std::vector<fs::path> paths;
    for (const auto& [to, path] : to_hash) paths.push_back(path);
    const auto digests = digests_of(paths, context.digests);
    for (std::size_t i = 0; i < to_hash.size() && !reason; ++i) {
      if (!same_digest(digests[i], to_hash_expected[i])) reason = "modified file " + to_hash[i].first;
    }
  }
  if (!reason) return ModCheck::intact;
  context.log.write("[install] " + name + ": " + *reason + " - installing");
  return ModCheck::needs_install;
}

}  // namespace

bool is_digest_compared(std::string_view path) {
  for (const std::string_view ending : {".dll", ".exe", ".esp", ".esm", ".esl", ".pex"}) {
    if (ends_with_ignoring_case(path, ending)) return true;
  }
  return false;
}

bool is_ignored_file(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return ends_with_ignoring_case(path, ".log") || (name.size() == 17 && ends_with_ignoring_case(name, "actorlimitfix.pdb"));
}

ModCheck verify_mod(const Json& mod, const RunContext& run, const VerifyContext& context) {
  return run.mo2_mode ? verify_mo2_mod(mod, context) : verify_direct_mod(mod, run, context, read_install_state(run.game));
}

void verify_mods(RunContext& run, const VerifyContext& context) {
  run.install_list.clear();
  const Json& mods = json_member(run.plan, "mods");
  if (!mods.is_array()) return;
  const nlohmann::json state = run.mo2_mode || run.force ? nlohmann::json() : read_install_state(run.game);
  // The mods are checked several at once (each walks its own folder and hashes its own files): the
  // disk and every core stay busy on a pack of a thousand small mods.
  std::vector<char> needed(mods.size(), 0);
  std::atomic<std::size_t> next{0};
  std::mutex report;
  std::size_t checked = 0;
  std::exception_ptr fault;
  const auto work = [&] {
    t_checking_in_parallel = true;
    try {
      for (std::size_t i = next++; i < mods.size(); i = next++) {
        needed[i] = run.force || (run.mo2_mode ? verify_mo2_mod(mods[i], context)
                                               : verify_direct_mod(mods[i], run, context, state)) == ModCheck::needs_install;
        const std::scoped_lock lock(report);
        if (context.checked) context.checked(++checked, mods.size());
      }
    } catch (...) {
      const std::scoped_lock lock(report);
      if (!fault) fault = std::current_exception();
      next = mods.size();
    }
    t_checking_in_parallel = false;
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t workers = std::min<std::size_t>(mods.size(), std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    try {
      for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {  // no thread to be had: this one does it all
    }
    work();
  }
  if (fault) std::rethrow_exception(fault);
  for (std::size_t i = 0; i < mods.size(); ++i) {
    if (needed[i]) run.install_list.push_back(i);
  }
}

void check_root(RunContext& run, const VerifyContext& context, const std::string& installed_root_hash, const SkseTable& skse) {
  auto& root = run.root;
  root.skse = resolve_existing(run.game, "skse64_loader.exe").has_value();
  root.hash_changed = installed_root_hash != text_of(json_member(run.plan, "rootHash"));
  root.files_missing = false;
  root.modified = false;
  std::vector<fs::path> to_hash;
  std::vector<std::string> expected;
  for (const auto& file : json_member(run.plan, "root").is_array() ? json_member(run.plan, "root") : Json::array()) {
    const std::string to = text_of(json_member(file, "to"));
    const auto found = resolve_existing(run.game, to);
    if (!found) {
      root.files_missing = true;
      continue;
    }
    if (json_member(file, "sha256").is_string() && is_digest_compared(to)) {
      to_hash.push_back(*found);
      expected.push_back(json_member(file, "sha256").get<std::string>());
    }
  }
  const auto digests = digests_of(to_hash, context.digests);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (!same_digest(digests[i], expected[i])) root.modified = true;  // unreadable counts as changed
  }
  if (const auto problem = skse_check(run.game, skse)) {
    context.log.write("[install] " + *problem + " - reinstalling SKSE");
    root.modified = true;
  }
  root.needs_root = run.force || !root.skse || root.hash_changed || root.files_missing || root.modified;
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  context.log.write(std::string("[install] root check: skse=") + flag(root.skse) + " hashChanged=" + flag(root.hash_changed) +
                    " filesMissing=" + flag(root.files_missing) + " modified=" + flag(root.modified) +
                    " force=" + flag(run.force) + " -> needsRoot=" + flag(root.needs_root));
}

void plan_retained_files(RunContext& run, const VerifyContext& context) {
  if (run.force) return;
  const auto found = run.plan.find("mods");
  if (found == run.plan.end() || !found->is_array()) return;
  Json& mods = *found;
  for (std::size_t position = 0; position < run.install_list.size(); ++position) {
    if (run.install_list[position] >= mods.size()) continue;
    Json& mod = mods[run.install_list[position]];
    const std::string name = text_of(json_member(mod, "name"));
    // Where the mod's files may already be.
    fs::path previous;
    bool copy = false;
    if (!run.mo2_mode) {
      previous = resolve_existing(run.game, "Data").value_or(run.game / "Data");
    } else if (const auto folder = mod_folder_name(name)) {
      previous = context.mods_dir / path_from_utf8(*folder);
      std::error_code ec;
      const fs::path parent = context.base.parent_path();
      if (!fs::exists(previous, ec) && ascii_lower(path_to_utf8(context.base.filename())) == "steam-1.7.104" &&
          is_instance_folder(parent)) {
        // The older installation beside this one: copied, never moved.
        previous = parent / "mods" / path_from_utf8(*folder);
        copy = true;
      }
    } else {
      continue;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(previous, ec)) || !json_member(mod, "files").is_array()) continue;
    const fs::path real_previous = fs::canonical(previous, ec);
    if (ec) continue;

    std::uint64_t total = 0;
    for (const auto& file : mod["files"]) total += unsigned_size(json_member(file, "size")).value_or(0);
    total = std::max<std::uint64_t>(total, 1);
    struct Candidate {
      std::size_t file;
      fs::path path;
      std::uint64_t size;
    };
    std::vector<Candidate> candidates;
    for (std::size_t f = 0; f < mod["files"].size(); ++f) {
      const Json& file = mod["files"][f];
      const auto size = unsigned_size(json_member(file, "size"));
      if (!json_member(file, "to").is_string() || !json_member(file, "sha256").is_string() || !size) continue;
      const auto joined = safe_join(previous, file["to"].get<std::string>());
      if (!joined) continue;
      // Never through a link out of the folder, and never a link itself.
      std::error_code status_error;
      if (!fs::is_regular_file(fs::symlink_status(*joined, status_error))) continue;
      const fs::path real_parent = fs::canonical(joined->parent_path(), status_error);
      if (status_error || std::ranges::mismatch(real_previous, real_parent).in1 != real_previous.end()) continue;
      if (fs::file_size(*joined, status_error) != *size || status_error) continue;
      candidates.push_back({f, *joined, *size});
    }
    std::uint64_t examined = 0;
    std::uint64_t last_percent = 0;
    std::vector<fs::path> paths;
    for (const auto& candidate : candidates) paths.push_back(candidate.path);
    const auto digests = digests_of(paths, context.digests, [&](std::size_t i) {
      examined += candidates[i].size;
      const std::uint64_t percent = examined * 100 / total;
      if (percent != last_percent && context.progress) {
        last_percent = percent;
        context.progress("Sprawdzanie niezmienionych plików: " + name + "… " + std::to_string(percent) + "%");
      }
    });
    std::size_t retained = 0;
    std::uint64_t retained_bytes = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      Json& file = mod["files"][candidates[i].file];
      if (!same_digest(digests[i], file["sha256"].get<std::string>())) continue;
      file["keep"] = path_to_utf8(candidates[i].path);
      if (copy) file["copyKept"] = true;
      ++retained;
      retained_bytes += candidates[i].size;
    }
    if (retained == 0) continue;
    std::vector<std::string> archives;
    for (const auto& file : mod["files"]) {
      if (file.contains("keep")) continue;
      const std::string archive = archive_id_of(file);
      if (!archive.empty() && std::ranges::find(archives, archive) == archives.end()) archives.push_back(archive);
    }
    std::string from;
    for (const auto& archive : archives) from += (from.empty() ? "" : ", ") + archive;
    const std::size_t count = mod["files"].size();
    context.log.write("[install] " + name + ": keeping " + std::to_string(retained) + " of " + std::to_string(count) +
                      " file(s) (" + std::to_string(retained_bytes / 1'048'576) + " MB) unchanged on disk, " +
                      std::to_string(count - retained) + " changed or new from " + (from.empty() ? "no archive" : from));
  }
}

void log_skipped_archives(const RunContext& run, Log& log) {
  std::set<std::string> needed;
  std::set<std::string> referenced;
  const Json& mods = json_member(run.plan, "mods");
  for (const std::size_t index : run.install_list) {
    if (!mods.is_array() || index >= mods.size()) continue;
    for (const auto& file : files_of(mods[index])) {
      const std::string archive = archive_id_of(file);
      if (archive.empty()) continue;
      referenced.insert(archive);
      if (!file.contains("keep")) needed.insert(archive);
    }
  }
  if (run.root.needs_root) {
    for (const auto& file : json_member(run.plan, "root").is_array() ? json_member(run.plan, "root") : Json::array()) {
      if (const std::string archive = archive_id_of(file); !archive.empty()) needed.insert(archive);
    }
  }
  const Json& archives = json_member(run.plan, "archives");
  if (!archives.is_array()) return;
  for (const auto& archive : archives) {
    const std::string id = text_of(json_member(archive, "id"));
    if (!referenced.contains(id) || needed.contains(id)) continue;
    const std::uint64_t mb = unsigned_size(json_member(archive, "size")).value_or(0) / 1'048'576;
    log.write("[install] skipping archive " + text_of(json_member(archive, "name")) + " (" + std::to_string(mb) +
              " MB): every file the mods to install take from it is unchanged on disk");
  }
}

}  // namespace morvik
