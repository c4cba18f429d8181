#include "game/creations.hpp"

#include <re2/re2.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "app/app.hpp"
#include "app/events.hpp"
#include "app/settings_keys.hpp"
#include "common/file_time.hpp"
#include "common/path_text.hpp"
#include "common/random.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kCatalog = "Skyrim.ccc";
constexpr std::string_view kBackupPrefix = "Skyrim.ccc.morvik-";
constexpr std::string_view kStopped = "Instalacja anulowana.";
constexpr std::string_view kUnreadable = "unreadable";
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kWindowsEpochOffset = 116'444'736'000'000'000;

std::string text_of(const Json& object, const char* key) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Accepted {
  std::uint64_t size;
  std::string sha256;
};

Json record_entry(const std::string& name, std::uint64_t size, const std::string& mtime, const std::string& sha256) {
  return Json{{"name", name}, {"size", size}, {"mtime", mtime}, {"sha256", ascii_lower(sha256)}};
}

// The search folders: the plan's own (inside the source folder), then the folders named like
// "disabled" or "kzl" in the source folder and its Data, each with its direct subfolders.
std::vector<fs::path> search_folders(const fs::path& source, const Json& search_dirs) {
  std::vector<fs::path> folders;
  std::set<std::string> seen;
  const auto add = [&](const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    if (seen.insert(fold_case(path_to_utf8(folder.lexically_normal()))).second) folders.push_back(folder);
  };
  if (search_dirs.is_array()) {
    for (const Json& dir : search_dirs) {
      if (!dir.is_string()) continue;
      std::string relative = dir.get<std::string>();
      std::ranges::replace(relative, '\\', '/');
      // Joined segment by segment inside the source folder; an absolute path or ".." never leaves it.
      if (auto joined = safe_join(source, relative)) add(*joined);
    }
  }
  static const RE2 kParked("(?i)disabled|kzl");
  const auto data = resolve_existing(source, "Data");
  for (const fs::path& base : {source, data.value_or(source / "Data")}) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
      std::error_code type_error;
      if (!fs::is_directory(entry, type_error) || !RE2::PartialMatch(path_to_utf8(entry.filename()), kParked)) continue;
      add(entry);
      std::error_code inner_error;
      for (fs::directory_iterator inner(entry, inner_error); !inner_error && inner != fs::directory_iterator();
           inner.increment(inner_error)) {
        add(inner->path());
      }
    }
  }
  return folders;
}

}  // namespace

bool is_creation_club_file(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "_resourcepack.esl" || lower == "_resourcepack.bsa" || lower == "marketplacetextures.bsa") return true;
  const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (lower.size() < 13 || !lower.starts_with("cc") || !letter(lower[2]) || !letter(lower[3]) || !letter(lower[4]) ||
      lower.substr(5, 3) != "sse" || !digit(lower[8]) || !digit(lower[9]) || !digit(lower[10]) || lower[11] != '-') {
    return false;
  }
  return lower.ends_with(".esm") || lower.ends_with(".esl") || lower.ends_with(".esp") || lower.ends_with(".bsa");
}

std::optional<std::string> file_time_text(const fs::path& file) {
  const auto written = last_write_time_precise(file);
  if (!written) return std::nullopt;
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(*written).time_since_epoch());
  return "SystemTime { intervals: " + std::to_string(since_1970.count() / 100 + kWindowsEpochOffset) + " }";
}

std::expected<std::optional<std::string>, std::string> install_creations(App& app, const fs::path& game,
                                                                         const Json& creations, std::stop_token stop) {
  const Json files = creations.is_object() ? creations.value("files", Json()) : Json();
  if (!files.is_array() || files.empty()) return std::nullopt;

  fs::path source = game;
  if (app.settings().get(settings_keys::kIsolatedGame) == true) {
    std::error_code ec;
    const fs::path isolated = isolated_dir(app);
    const std::string own = app.settings().get_string(settings_keys::kSkyrimPath);
    if (!own.empty() && (fs::equivalent(game, isolated, ec) || game.lexically_normal() == isolated.lexically_normal())) {
      source = path_from_utf8(own);
    }
  }
  const auto searched = search_folders(source, creations.value("searchDirs", Json()));
  const Json plan_hash = creations.value("hash", Json());

  std::map<std::string, Json> previous;
  if (auto text = read_text_file(game / kCreationsRecord)) {
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    const Json record = Json::parse(*text, nullptr, false);
    if (record.is_object() && record.value("hash", Json()) == plan_hash && record.value("files", Json()).is_array()) {
      for (const Json& entry : record["files"]) {
        if (entry.is_object() && entry.value("name", Json()).is_string()) {
          previous[ascii_lower(entry["name"].get<std::string>())] = entry;
        }
      }
    }
  }

  FileDigestCache& digests = app.state().file_digests;
  const fs::path parking = game / kParkingFolder;
  const auto n = static_cast<std::int64_t>(files.size());
  Json entries = Json::array();
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, std::string>> missing;  // title, label
  Json names = Json::array();

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
    const Json& file = files[i];
    const std::string name = text_of(file, "name");
    const std::string title = file.is_object() && file.value("title", Json()).is_string() ? text_of(file, "title") : name;
    const std::string to = text_of(file, "to");
    if (file.is_object() && file.value("name", Json()).is_string()) names.push_back(name);
    const auto progress = [&](const std::string& text) {
      emit_install_progress(app, "download", text, static_cast<std::int64_t>(i), n);
    };
    // A Creation's place comes from the server: it stays inside the game folder, and its name is
    // a bare file name.
    if (!is_bare_name(name) || !safe_segments(to)) {
      return std::unexpected("Nieprawidłowy wpis Creation: „" + printable(name) + "” → „" + printable(to) + "”.");
    }
    const fs::path target = resolve_for_write(game, to).value_or(game / path_from_utf8(to));
    std::vector<Accepted> accept;
    for (const Json& version : file.value("accept", Json::array())) {
      if (version.is_object() && version.value("size", Json()).is_number_unsigned() && version.value("sha256", Json()).is_string()) {
        accept.push_back({version["size"].get<std::uint64_t>(), ascii_lower(version["sha256"].get<std::string>())});
      }
    }
    const auto accepted = [&](std::uint64_t size, const std::string& digest) {
      return std::ranges::any_of(accept, [&](const Accepted& a) { return a.size == size && same_digest(a.sha256, digest); });
    };
    const bool archive = text_of(file, "kind") == "archive";

    const auto target_size = file_size_or_none(target);
    if (target_size) {
      const auto known = previous.find(ascii_lower(name));
      const auto mtime = file_time_text(target);
      if (known != previous.end() && known->second.value("size", Json()) == *target_size && mtime &&
          known->second.value("mtime", Json()) == *mtime) {
        entries.push_back(known->second);
        continue;
      }
      progress("Checking " + title + " (" + name + ")…");
      const std::string digest = digests.digest(target);
      if (!digest.empty() && accepted(*target_size, digest)) {
        entries.push_back(record_entry(name, *target_size, mtime.value_or(""), digest));
        continue;
      }
      app.log().write("[creations] " + name + ": " + path_to_utf8(target) + " does not match the server copy (size " +
                      std::to_string(*target_size) + ", sha256 " + digest + ")");
    }

    progress("Looking for " + title + " (" + name + ") in your Skyrim install…");
    std::optional<fs::path> chosen;
    std::string chosen_digest;
    std::optional<std::pair<fs::path, std::string>> fallback;
    std::vector<std::string> rejected;
    for (const fs::path& folder : searched) {
      const auto candidate = resolve_existing(folder, name);
      if (!candidate || *candidate == target) continue;
      const auto size = file_size_or_none(*candidate);
      if (!size) continue;
      std::string digest = digests.digest(*candidate);
      if (digest.empty()) digest = std::string(kUnreadable);
      if (digest != kUnreadable && accepted(*size, digest)) {
        chosen = *candidate;
        chosen_digest = digest;
        break;
      }
      rejected.push_back("[creations] " + name + ": " + path_to_utf8(*candidate) +
                         " does not match the server copy (size " + std::to_string(*size) + ", sha256 " + digest + ")");
      if (archive && !fallback && digest != kUnreadable) fallback.emplace(*candidate, digest);
    }
    if (!chosen) {
      for (const auto& line : rejected) app.log().write(line);
      if (fallback) {
        chosen = fallback->first;
        chosen_digest = fallback->second;
        notes.push_back(name + " at " + path_to_utf8(*chosen) + " differs from the server copy (sha256 " +
                        chosen_digest + ") and was used anyway");
      }
    }

    if (chosen) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);  // a failure shows in the move or copy
      std::error_code same_error;
      if (fs::equivalent(chosen->parent_path(), parking, same_error)) {
        fs::rename(*chosen, target, ec);  // replaces a wrong file at the target
        if (ec) return std::unexpected("Could not move " + name + " back from " + path_to_utf8(*chosen) + ": " + ec.message());
      } else {
        progress("Copying " + title + " (" + name + ") from " + path_to_utf8(*chosen) + "…");
        // The player's file may be a link: its target is what is copied. The copy takes the
        // target's name only once complete, so a cancel leaves the old file in place.
        const fs::path real = fs::canonical(*chosen, ec);
        auto copied = ec ? std::unexpected(ec.message())
                         : copy_file_whole(real, target, [&stop](std::uint64_t) { return !stop.stop_requested(); });
        if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
        if (!copied) return std::unexpected("Could not copy " + name + " from " + path_to_utf8(*chosen) + ": " + copied.error());
      }
      entries.push_back(
          record_entry(name, file_size_or_none(target).value_or(0), file_time_text(target).value_or(""), chosen_digest));
      continue;
    }
    if (archive && target_size) {
      const std::string digest = digests.digest(target);
      notes.push_back(name + " differs from the server copy (sha256 " + digest + ") and was kept");
      entries.push_back(record_entry(name, *target_size, file_time_text(target).value_or(""), digest));
      continue;
    }
    missing.emplace_back(title, target_size ? name + ", whose copy in Data is a different version" : name);
  }

  if (!missing.empty()) {
    std::vector<std::string> titles;
    std::map<std::string, std::vector<std::string>> labels;
    for (const auto& [title, label] : missing) {
      if (!labels.contains(title)) titles.push_back(title);
      labels[title].push_back(label);
    }
    std::vector<std::string> groups;
    for (const auto& title : titles) groups.push_back(title + " (" + join_texts(labels[title], ", ") + ")");
    std::vector<std::string> places;
    for (const auto& folder : searched) places.push_back(path_to_utf8(folder));
    const std::string where =
        places.empty() ? path_to_utf8(source) + " (no Data folder found)" : join_texts(places, ", ");
    return std::unexpected(
        "MorvikRP needs the free Creations included with Skyrim Special Edition 1.6 (no Anniversary Edition purchase "
        "needed): " +
        join_texts(groups, ", ") + ". Not found in " + where +
        ". Verify the game files in Steam (Properties > Installed Files > Verify integrity of game files) or GOG Galaxy, "
        "or move them back from the folder another launcher put them in, then press Update again.");
  }

  const Json record{{"hash", plan_hash}, {"files", entries}};
  // Best effort: without the record the next run checks by digest again.
  (void)write_file_whole(game / kCreationsRecord, record.dump(2), FileAccess::standard);
  app.settings().set_many({{std::string(settings_keys::kCreationFiles), names}});
  for (const auto& note : notes) app.log().write("[creations] " + note);
  if (notes.empty()) return std::nullopt;
  return "Creation Club: " + join_texts(notes, "; ");
}

std::expected<void, std::string> restore_parked_creations(const fs::path& game) {
  const fs::path parked = game / kParkingFolder;
  const auto data = resolve_existing(game, "Data");
  std::error_code ec;
  if (!fs::is_directory(parked, ec) || !data || !fs::is_directory(*data, ec)) return {};
  for (fs::directory_iterator it(parked, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    const auto status = it->symlink_status(type_error);
    if (type_error || !fs::is_regular_file(status)) continue;  // folders, links and the like stay
    const std::string name = path_to_utf8(it->path().filename());
    if (!is_creation_club_file(name) || resolve_existing(*data, name)) continue;
    if (auto moved = rename_no_replace(it->path(), *data / path_from_utf8(name)); !moved)
      return std::unexpected(moved.error());
  }
  return {};
}

std::optional<std::string> catalog_backup_suffix(std::string_view file_name) {
  if (file_name.size() != kBackupPrefix.size() + 16 || !file_name.starts_with(kBackupPrefix)) return std::nullopt;
  const std::string_view suffix = file_name.substr(kBackupPrefix.size());
  if (suffix.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
  return std::string(suffix);
}

// The game's Skyrim.ccc as it is spelled on disk (the game was made for Windows), or where to create it.
fs::path catalog_file(const fs::path& game) { return resolve_existing(game, kCatalog).value_or(game / kCatalog); }

std::expected<void, std::string> restore_catalog(const fs::path& game, std::string_view suffix) {
  const fs::path backup = game / path_from_utf8(std::string(kBackupPrefix) + std::string(suffix));
  const fs::path catalog = catalog_file(game);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(backup, ec))) return {};
  const auto status = fs::symlink_status(catalog, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (fs::exists(status)) {
    // A list something else wrote meanwhile is kept; the backup waits for the next session.
    if (!fs::is_regular_file(status) || fs::file_size(catalog, ec) != 0 || ec) return {};
  }
  fs::rename(backup, catalog, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return {};
}

std::expected<std::optional<std::string>, std::string> begin_catalog_session(const fs::path& given,
                                                                             const fs::path& launcher) {
  std::error_code ec;
  // The restore helper puts lists back only in an absolute Steam 1.7.104 folder: a session
  // anywhere else would leave the player's list empty.
  const fs::path game = fs::absolute(given, ec);
  if (ec || detect_runtime(game) != kSteam17104Runtime) return std::nullopt;
  std::vector<std::string> leftovers;
  for (fs::directory_iterator it(game, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto suffix = catalog_backup_suffix(path_to_utf8(it->path().filename()))) leftovers.push_back(*suffix);
  }
  if (ec) return std::unexpected(ec.message());
  for (const auto& suffix : leftovers) {
    if (auto restored = restore_catalog(game, suffix); !restored) return std::unexpected(restored.error());
  }
  const fs::path catalog = catalog_file(game);
  const auto status = fs::symlink_status(catalog, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) return std::nullopt;
  if (ec) return std::unexpected(ec.message());
  if (fs::is_directory(status) || fs::is_symlink(status)) return std::unexpected("Skyrim.ccc nie jest zwykłym plikiem");
  if (fs::file_size(catalog, ec) == 0 && !ec) return std::nullopt;

  const auto random = secure_random_hex(8);
  if (!random) return std::unexpected("no random source");
  const std::string suffix = *random;
  fs::rename(catalog, game / path_from_utf8(std::string(kBackupPrefix) + suffix), ec);
  if (ec) return std::unexpected(ec.message());
  const auto undo = [&](const std::string& error) -> std::expected<std::optional<std::string>, std::string> {
    if (auto restored = restore_catalog(game, suffix); !restored) return std::unexpected(restored.error());
    return std::unexpected(error);
  };
  if (!std::ofstream(catalog, std::ios::binary | std::ios::trunc)) return undo("cannot create an empty Skyrim.ccc");
  if (auto started = start_detached(launcher, {"--morvik-restore-creation-catalog", path_to_utf8(game), suffix});
      !started) {
    return undo(started.error());
  }
  return suffix;
}

std::expected<std::optional<std::string>, std::string> begin_catalog_session(const fs::path& game) {
  const auto launcher = own_executable();
  if (!launcher) return std::unexpected(launcher.error());
  return begin_catalog_session(game, *launcher);
}

std::vector<fs::path> local_game_data_dirs(App& app) {
  const fs::path local = path_from_utf8(app.env().get("LOCALAPPDATA").value_or(""));
  if (local.empty()) return {};  // never a folder relative to wherever the launcher runs
  std::vector<fs::path> folders;
  for (const char* name : {"Skyrim Special Edition", "Skyrim Special Edition GOG", "Skyrim Special Edition EPIC",
                           "Skyrim Special Edition MS"}) {
    std::error_code ec;
    if (fs::is_directory(local / name, ec)) folders.push_back(local / name);
  }
  if (folders.empty()) folders.push_back(local / "Skyrim Special Edition");
  return folders;
}

void quarantine_content_catalog(App& app) {
  const std::vector<fs::path> folders = local_game_data_dirs(app);
  static const RE2 kInteger(R"(^-?\d+$)");
  for (const fs::path& folder : folders) {
    const fs::path file = folder / "ContentCatalog.txt";
    auto text = read_text_file(file);
    if (!text) continue;
    if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    const Json catalog = Json::parse(*text, nullptr, false);
    if (!catalog.is_object()) continue;
    const bool written_by_17 = std::ranges::any_of(catalog.items(), [](const auto& item) {
      const std::string& key = item.key();
      const auto underscore = key.rfind('_');
      return (key.starts_with("CSV1M") || key.starts_with("CSV1CC") || key.starts_with("CSV2")) &&
             underscore != std::string::npos && !RE2::FullMatch(key.substr(underscore + 1), kInteger);
    });
    if (!written_by_17) continue;
    std::error_code ec;
    fs::rename(file, folder / "ContentCatalog.txt.morvik-kveld-bak", ec);
    if (ec) {
      app.log().write("[catalog] could not move " + path_to_utf8(file) + " aside: " + ec.message());
    } else {
      app.log().write("[catalog] moved " + path_to_utf8(file) + " aside: written by Skyrim 1.7, which crashes 1.6 at startup");
    }
  }
}

}  // namespace morvik
