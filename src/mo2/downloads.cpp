#include "mo2/downloads.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "app/settings_keys.hpp"
#include "app/task_kit.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "mo2/seven_zip.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnfinished = ".unfinished";
constexpr std::string_view kMeta = ".meta";
constexpr auto kRetryDelay = std::chrono::seconds(3);
constexpr auto kPassInterval = std::chrono::seconds(5);
constexpr auto kIdleLimit = std::chrono::seconds(900);
constexpr auto kOverallLimit = 3 * kIdleLimit;
constexpr std::uintmax_t kMaxMetaBytes = 1 << 20;  // MO2 writes a few hundred bytes

bool ends_with_folded(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// An unreadable file hashes to "", which matches nothing.
bool digest_matches(std::string_view actual, std::string_view expected) {
  return !actual.empty() && same_digest(actual, expected);
}

bool is_blank(std::string_view text) { return trim_blanks(text).empty(); }

// A candidate archive in a watched folder, as one pass saw it.
struct Listed {
  fs::path path;
  std::string key;  // the path's text
  std::string name;
  std::uint64_t size = 0;
  bool in_progress = false;  // a browser's or MO2's file of a download still running
};

// The names browsers and MO2 give a download until it is complete.
bool is_download_in_progress(std::string_view name) {
  return ends_with_folded(name, ".part") || ends_with_folded(name, ".crdownload") ||
         ends_with_folded(name, kUnfinished) || ends_with_folded(name, ".download");
}

// The candidate archives directly inside the folders (metadata only: a stat per candidate), and
// when asked the files of downloads still running.
std::vector<Listed> list_candidates(std::span<const fs::path> folders, bool with_in_progress = false) {
  std::vector<Listed> found;
  for (const fs::path& folder : folders) {
    const std::size_t first = found.size();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = path_to_utf8(it->path().filename());
      const bool in_progress = !is_candidate_archive(name);
      if (in_progress && !(with_in_progress && is_download_in_progress(name))) continue;
      std::error_code file_error;
      if (!it->is_regular_file(file_error)) continue;
      const auto size = it->file_size(file_error);
      if (file_error) continue;  // gone since the folder was read
      found.push_back(Listed{it->path(), path_to_utf8(it->path()), std::move(name), size, in_progress});
    }
    // Within a folder the first acceptable file wins: by name, so every pass and every run agrees.
    std::sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
  }
  return found;
}

std::optional<std::string> read_small_file(const fs::path& file) {
  const auto size = file_size_or_none(file);
  if (!size || *size > kMaxMetaBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text(*size, '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(*size))) return std::nullopt;
  return text;
}

// Moves a file that is not the expected archive out of its name without deleting it: it may be
// the player's own.
std::expected<fs::path, std::string> set_aside(const fs::path& file) {
  std::string last_error;
  for (int n = 1; n <= 100; ++n) {
    const fs::path aside =
        path_from_utf8(path_to_utf8(file) + ".mismatch" + (n == 1 ? std::string() : "-" + std::to_string(n)));
    auto moved = rename_no_replace(file, aside);
    if (moved) return aside;
    last_error = moved.error();
    std::error_code ec;
    if (!fs::exists(aside, ec)) break;  // the rename failed for another reason than the name
  }
  return std::unexpected(last_error);
}

std::unique_ptr<RE2> compile(const std::string& pattern, Log& log) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (re->ok()) return re;
  log.write("[wait] unusable file pattern \"" + printable(pattern) + "\": " + re->error());
  return nullptr;
}

}  // namespace

std::vector<fs::path> watched_folders(const WatchedFolderInputs& inputs) {
  std::vector<fs::path> folders;
  std::set<std::string> keys;
  const auto add = [&](fs::path folder) {
    if (folder.empty()) return;
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
    if (keys.insert(fold_case(path_to_generic_utf8(folder))).second) folders.push_back(std::move(folder));
  };
  const auto with_game_folders = [&](const fs::path& root) {
    add(root);
    add(root / "skyrimse");
    add(root / "skyrimspecialedition");
  };
  const auto vortex = [&](const fs::path& root) {
    add(root / "Vortex" / "downloads" / "skyrimse");
    add(root / "Vortex" / "downloads" / "skyrimspecialedition");
    add(root / "Vortex" / "downloads");
    add(root / "Vortex" / "skyrimse" / "downloads");
  };
  const auto variable = [&](std::string_view name) -> std::optional<fs::path> {
    auto value = inputs.env.get(name);
    if (!value || is_blank(*value)) return std::nullopt;
    return path_from_utf8(*value);
  };
  const fs::path& base = inputs.base;
  const auto launcher_folders = [&] {
    add(base / "downloads");
    add(base / "MorvikKveld" / "downloads");
    add(inputs.default_base / "MorvikKveld" / "downloads");
  };

  launcher_folders();
  if (const auto appdata = variable("APPDATA")) vortex(*appdata);
  if (inputs.desktop_downloads) {
    add(*inputs.desktop_downloads);
  } else if (const auto profile = variable("USERPROFILE")) {
    add(*profile / "Downloads");
  }
  if (auto archives = inputs.env.get("MORVIK_ARCHIVES_DIR"); archives && !is_blank(*archives)) {
    with_game_folders(path_from_utf8(*archives));
  }
  if (fold_case(path_to_utf8(base.filename())) == "steam-1.7.104" && is_instance_folder(base.parent_path())) {
    add(base.parent_path() / "downloads");
  }
  if (!is_blank(inputs.archives_path)) with_game_folders(path_from_utf8(inputs.archives_path));
  if (const auto programdata = variable("PROGRAMDATA")) {
    launcher_folders();  // already there: only the Vortex folders are new
    vortex(*programdata);
  }
  return folders;
}

std::vector<fs::path> watched_folders(App& app) {
  const auto archives = app.settings().get(settings_keys::kArchivesPath);
  return watched_folders(WatchedFolderInputs{.base = downloads_dir(app).parent_path(),
                                             .default_base = app.folders().default_base_dir(),
                                             .env = app.env(),
                                             .archives_path = archives.is_string() ? archives.get<std::string>() : "",
                                             .desktop_downloads = app.folders().downloads_dir()});
}

fs::path downloads_dir(App& app) { return path_from_utf8(install_base_dir(app)) / "downloads"; }

namespace {

constexpr std::string_view kOwnDownloads = ".morvik-downloads.json";

// The record's readers and writers in this process take turns; another launcher process never
// installs into the same base folder at the same time (the install lock).
struct OwnDownloads {
  std::mutex mutex;
};

std::set<std::string> read_own_downloads(const fs::path& folder) {
  std::set<std::string> names;
  const auto text = read_text_file(folder / std::string(kOwnDownloads));
  if (!text) return names;
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return names;
  for (const auto& name : parsed) {
    if (name.is_string() && is_bare_name(name.get_ref<const std::string&>())) names.insert(name.get<std::string>());
  }
  return names;
}

void write_own_downloads(App& app, const fs::path& folder, const std::set<std::string>& names) {
  const fs::path record = folder / std::string(kOwnDownloads);
  std::error_code ignored;
  if (names.empty()) {
    fs::remove(record, ignored);  // best effort: names of files that are gone match nothing
    return;
  }
  fs::create_directories(folder, ignored);  // a failure shows in the write's error below
  const nlohmann::json list(names);
  if (auto written = write_file_whole(record, list.dump(2), FileAccess::standard); !written) {
    app.log().write("[mo2] could not note the launcher's downloads: " + written.error());
  }
}

}  // namespace

void note_own_download(App& app, const std::string& name) {
  OwnDownloads& own = app.service<OwnDownloads>();
  const std::scoped_lock lock(own.mutex);
  const fs::path folder = downloads_dir(app);
  auto names = read_own_downloads(folder);
  if (names.insert(name).second) write_own_downloads(app, folder, names);
}

void remove_own_downloads(App& app, const std::set<std::string>& still_wanted) {
  OwnDownloads& own = app.service<OwnDownloads>();
  const std::scoped_lock lock(own.mutex);
  const fs::path folder = downloads_dir(app);
  auto names = read_own_downloads(folder);
  std::size_t removed = 0;
  for (auto it = names.begin(); it != names.end();) {
    const fs::path file = folder / path_from_utf8(*it);
    const fs::path partial = folder / path_from_utf8(*it + std::string(kUnfinished));
    std::error_code ec;
    if (fs::remove(file, ec)) ++removed;
    fs::remove(folder / path_from_utf8(*it + std::string(kMeta)), ec);  // MO2's note on it
    const bool wanted = still_wanted.contains(*it);
    if (!wanted) {
      if (fs::remove(partial, ec)) ++removed;
      fs::remove(folder / path_from_utf8(*it + std::string(kUnfinished) + std::string(kMeta)), ec);
    }
    const bool partial_stays = wanted && fs::exists(partial, ec);
    it = partial_stays ? std::next(it) : names.erase(it);
  }
  write_own_downloads(app, folder, names);
  if (removed > 0) app.log().write("[mo2] removed " + std::to_string(removed) + " of the launcher's own download(s)");
}

bool is_candidate_archive(std::string_view file_name) {
  return ends_with_folded(file_name, ".zip") || ends_with_folded(file_name, ".7z") || ends_with_folded(file_name, ".rar");
}

std::optional<std::int64_t> meta_file_id(std::string_view meta_text) {
  static const RE2 kFileId(R"((?im)^fileID[ \t]*=[ \t]*(\d+))");
  long long id = 0;  // a number too large for it does not match
  if (!RE2::PartialMatch(meta_text, kFileId, &id)) return std::nullopt;
  return static_cast<std::int64_t>(id);
}

std::string file_name_pattern(std::int64_t mod_id, std::string_view display_name) {
  const std::string lower = ascii_lower(display_name);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < lower.size();) {
    const auto is_letter = [&](std::size_t i) { return lower[i] >= 'a' && lower[i] <= 'z'; };
    std::size_t end = at;
    while (end < lower.size() && is_letter(end)) ++end;
    if (end - at >= 4) words.push_back(lower.substr(at, end - at));
    at = end == at ? at + 1 : end;
  }
  std::string pattern = "(?i)(?:^|[^0-9])" + std::to_string(mod_id) + "(?:[^0-9]|$)";
  if (!words.empty()) pattern += "|" + join_texts(words, ".*");
  return pattern;
}

std::expected<fs::path, std::string> download_to_downloads(App& app, const DownloadTarget& target,
                                                           const ProgressText& progress, std::stop_token stop) {
  if (!is_bare_name(target.name)) {
    return std::unexpected("Niedozwolona nazwa pliku do pobrania: „" + printable(target.name) + "”.");
  }
  if (target.sha256 && !is_sha256_hex(ascii_lower(*target.sha256))) {
    return std::unexpected("Nieprawidłowa suma SHA-256 pliku " + printable(target.name) + ".");
  }
  const fs::path folder = downloads_dir(app);
  const fs::path file = folder / path_from_utf8(target.name);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (!target.sha256 || digest_matches(app.state().file_digests.digest(file), *target.sha256)) return file;
    const auto aside = set_aside(file);
    if (!aside) {
      return std::unexpected("Plik " + printable(target.name) +
                             " w folderze pobranych nie jest oczekiwanym archiwum i nie udało się go odsunąć: " +
                             aside.error());
    }
    app.log().write("[mo2] " + printable(target.name) + " is not the expected file (SHA-256); set aside as " +
                    path_to_utf8(aside->filename()));
  }
  fs::create_directories(folder, ec);  // a failure shows in the download's own error
  note_own_download(app, target.name);  // before the first byte: a partial file is the launcher's too
  const fs::path partial = folder / path_from_utf8(target.name + std::string(kUnfinished));
  // Without a digest nothing could vouch for bytes put together from two transfers.
  if (!target.sha256) fs::remove(partial, ec);

  DownloadRequest request{.url = target.url,
                          .target = file,
                          .headers = {},
                          .progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                            if (progress) progress(progress_line(target.label, done, total));
                          },
                          .timeout = app.timeouts().download,
                          .partial = partial,
                          .stop = stop,
                          .max_bytes = kUndeclaredDownloadLimit,
                          .expected_size = target.size,
                          .low_speed_window = app.timeouts().stall,
                          .loopback = download_loopback_access(app.env()),
                          .sha256 = target.sha256,
                          .resume = target.sha256.has_value()};
  auto done = download(app.download_http(), request);
  // Bytes that arrived whole but are another file come the same way again: no second try then.
  if (!done && !stop.stop_requested() && done.error() != kDownloadDigestMismatch) {
    app.log().write("[mo2] download failed (" + done.error() + "), retrying: " + printable(target.name));
    if (!pause_for(app.clock(), stop, kRetryDelay)) return std::unexpected(std::string(kDownloadCancelled));
    done = download(app.download_http(), request);
  }
  if (!done) return std::unexpected(done.error());
  return file;
}

std::optional<fs::path> locate_archive(App& app, const WantedArchive& archive, std::span<const fs::path> watched) {
  if (archive.sha256.empty()) return std::nullopt;  // only the digest says a file is the archive
  FileDigestCache& digests = app.state().file_digests;
  if (archive.nexus_file_id) {
    // MO2 wrote "{archive}.meta" naming the Nexus file beside each download it finished.
    const fs::path folder = downloads_dir(app);
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = path_to_utf8(it->path().filename());
      if (!ends_with_folded(name, kMeta)) continue;
      const std::string archive_name = name.substr(0, name.size() - kMeta.size());
      if (ends_with_folded(archive_name, kUnfinished)) continue;
      const fs::path file = folder / path_from_utf8(archive_name);
      std::error_code file_error;
      const auto meta = read_small_file(it->path());
      if (!meta || meta_file_id(*meta) != archive.nexus_file_id) continue;
      if (!fs::is_regular_file(file, file_error)) continue;
      if (digest_matches(digests.digest(file), archive.sha256)) return file;
    }
  }
  for (const Listed& file : list_candidates(watched)) {
    if (archive.size && file.size != *archive.size) continue;
    if (digest_matches(digests.digest(file.path), archive.sha256)) return file.path;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_archive(App& app, const WantedArchive& archive) {
  const auto watched = watched_folders(app);
  return locate_archive(app, archive, watched);
}

std::expected<std::vector<fs::path>, std::string> wait_for_downloads(
    App& app, const std::vector<WaitEntry>& entries, std::stop_token cancel,
    const std::function<void(std::size_t, const fs::path&)>& on_found) {
  struct Wanted {
    const WaitEntry& entry;
    std::unique_ptr<RE2> name_pattern;
    std::vector<std::unique_ptr<RE2>> content_patterns;
    std::optional<fs::path> found;
  };
  std::vector<Wanted> wanted;
  wanted.reserve(entries.size());
  for (const WaitEntry& entry : entries) {
    Wanted item{entry, entry.name_pattern ? compile(*entry.name_pattern, app.log()) : nullptr, {}, std::nullopt};
    for (const auto& pattern : entry.content_patterns) item.content_patterns.push_back(compile(pattern, app.log()));
    wanted.push_back(std::move(item));
  }
  const auto watched = watched_folders(app);
  std::optional<SevenZip> seven_zip;  // found when a listing is first needed
  const auto listing_of = [&](const fs::path& archive) -> std::optional<std::string> {
    if (!seven_zip) {
      const auto program = find_seven_zip(resource_folder(app), app.env());
      if (!program) return std::nullopt;
      seven_zip = SevenZip{.program = *program, .listings = &app.service<ArchiveListingCache>(), .stop = cancel};
    }
    auto listing = app.service<ArchiveListingCache>().listing(*seven_zip, archive, false);
    if (!listing) return std::nullopt;
    return std::move(*listing);
  };
  const auto content_matches = [&](const Wanted& item, const fs::path& archive) {
    const auto listing = listing_of(archive);
    if (!listing) return false;
    return std::ranges::all_of(item.content_patterns, [&](const std::unique_ptr<RE2>& re) {
      return re && RE2::PartialMatch(*listing, *re);
    });
  };

  Clock& clock = app.clock();
  const auto started = clock.steady_now();
  auto idle_deadline = started + kIdleLimit;
  const auto overall_deadline = started + kOverallLimit;
  // Keyed on the path's text: hashing a string is far cheaper than comparing paths part by part.
  std::unordered_map<std::string, std::uint64_t> seen;
  std::unordered_set<std::string> taken;
  const auto total = static_cast<std::int64_t>(wanted.size());

  while (true) {
    if (!pause_for(clock, cancel, kPassInterval) || cancel.stop_requested()) {
      return std::unexpected(std::string(kWaitCancelled));
    }
    // Downloads still running are listed too: their growth is the player's activity.
    const std::vector<Listed> listed = list_candidates(watched, true);
    std::vector<std::string> remembered;
    const auto remember = [&remembered](const std::string& name) {
      if (std::ranges::find(remembered, name) == remembered.end()) remembered.push_back(name);
    };
    bool activity = false;

    for (Wanted& item : wanted) {
      if (item.found) continue;
      for (const Listed& file : listed) {
        // An empty archive is a browser's placeholder beside its partial file.
        if (file.in_progress || file.size == 0 || taken.contains(file.key)) continue;
        const auto previous = seen.find(file.key);
        // Looked at only once its size held between two passes: a browser or MO2 may still be
        // writing it.
        if (previous == seen.end() || previous->second != file.size) continue;
        const bool name_matches = item.name_pattern && RE2::PartialMatch(file.name, *item.name_pattern);
        bool match = false;
        if (item.entry.sha256) {
          const bool size_fits = !item.entry.size || *item.entry.size == 0 || *item.entry.size == file.size;
          match = size_fits && digest_matches(app.state().file_digests.digest(file.path), *item.entry.sha256);
        } else if (name_matches) {
          match = content_matches(item, file.path);
        }
        if (!match) {
          if (name_matches) remember(file.name);
          continue;
        }
        app.log().write("[wait] \"" + printable(item.entry.name) + "\" matched by \"" + printable(path_to_utf8(file.path)) + "\"");
        item.found = file.path;
        taken.insert(file.key);
        if (on_found) on_found(static_cast<std::size_t>(&item - wanted.data()), file.path);
        activity = true;
        break;
      }
    }

    for (const Listed& file : listed) {
      auto [at, added] = seen.try_emplace(file.key, file.size);
      if (added || at->second != file.size) activity = true;
      at->second = file.size;
    }
    if (activity) idle_deadline = clock.steady_now() + kIdleLimit;

    std::vector<std::string> missing;
    for (const Wanted& item : wanted) {
      if (!item.found) missing.push_back(printable(item.entry.name));
    }
    if (missing.empty()) {
      emit_install_progress(app, "mods", "Odebrano wszystkie pliki", total, total);
      std::vector<fs::path> paths;
      for (Wanted& item : wanted) paths.push_back(std::move(*item.found));
      return paths;
    }
    std::vector<std::string> wrong_files;
    for (const std::string& name : remembered) {
      const bool was_taken = std::ranges::any_of(wanted, [&](const Wanted& item) { return item.found && path_to_utf8(item.found->filename()) == name; });
      if (!was_taken) {
        wrong_files.push_back(printable(name) +
                              " is not the exact file the server expects - download it through its link on the "
                              "downloads page, which pins the right version; if that version is gone from Nexus the "
                              "server admin must update the modlist");
      }
    }
    const std::string detail = join_texts(missing, ", ") + (wrong_files.empty() ? "" : " (" + join_texts(wrong_files, "; ") + ")");
    emit_install_progress(app, "mods", "Oczekiwanie na pobrane pliki: " + detail,
                          total - static_cast<std::int64_t>(missing.size()), total);
    const auto now = clock.steady_now();
    if (now >= idle_deadline || now >= overall_deadline) {
      return std::unexpected("Upłynął czas oczekiwania na pobranie: " + detail);
    }
  }
}

void list_ahead(App& app, const fs::path& archive, std::stop_token stop) {
  const auto program = find_seven_zip(resource_folder(app), app.env());
  if (!program) return;
  const SevenZip seven_zip{.program = *program, .stop = std::move(stop)};
  (void)app.service<ArchiveListingCache>().listing(seven_zip, archive, true);
}

}  // namespace morvik
