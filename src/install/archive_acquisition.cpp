#include "install/archive_acquisition.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "accounts/accounts_commands.hpp"
#include "accounts/nexus_account.hpp"
#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "app/log.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "install/plan_source.hpp"
#include "mo2/downloads.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using PlanJson = nlohmann::ordered_json;
using namespace std::chrono_literals;


std::optional<std::int64_t> integer_of(const PlanJson& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> size_of(const PlanJson& archive) {
  const PlanJson& size = json_member(archive, "size");
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  if (size.is_number_integer() && size.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(size.get<std::int64_t>());
  return std::nullopt;
}

const PlanJson& source_of(const PlanJson& archive) { return json_member(archive, "source"); }
std::string source_type(const PlanJson& archive) { return text_of(json_member(source_of(archive), "type")); }
bool has_page(const PlanJson& archive) {
  const PlanJson& source = source_of(archive);
  return text_of(json_member(source, "type")) == "manual" && json_member(source, "page").is_string();
}
std::int64_t source_mod_id(const PlanJson& archive) {
  const auto id = integer_of(json_member(source_of(archive), "modId"));
  return id && *id >= 1 ? *id : 0;
}

WantedArchive wanted_of(const PlanJson& archive) {
  WantedArchive wanted{.name = text_of(json_member(archive, "name")),
                       .sha256 = ascii_lower(text_of(json_member(archive, "hash"))),
                       .size = size_of(archive)};
  if (source_type(archive) == "nexus") wanted.nexus_file_id = integer_of(json_member(source_of(archive), "fileId"));
  return wanted;
}

std::string mismatch_text(const std::string& name, bool nexus) {
  return name +
         (nexus ? ": weryfikacja pobranego pliku nie powiodła się — niezgodna suma kontrolna lub zmieniona wersja moda."
                : ": weryfikacja pobranego pliku nie powiodła się — niezgodna suma kontrolna.");
}

// Archives that arrive on another thread, for the install task to take in.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  struct Item {
    std::string id;
    fs::path path;
    bool obtained;  // downloaded or picked up while waiting (not found where it already was)
  };
  std::deque<Item> items;
  bool done = false;

  void add(std::string id, fs::path path, bool obtained) {
    {
      const std::scoped_lock lock(mutex);
      items.push_back(Item{std::move(id), std::move(path), obtained});
    }
    changed.notify_all();
  }
  void finish() {
    {
      const std::scoped_lock lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  // Waits up to `wait` for something new; moves what arrived into the run. True once the producer
  // finished and everything it sent was taken.
  bool take(RunContext& run, std::chrono::milliseconds wait, bool& got) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, wait, [&] { return !items.empty() || done; });
    got = !items.empty();
    for (auto& item : items) {
      if (item.obtained) run.obtained.insert(item.path);
      run.available[item.id] = std::move(item.path);
    }
    items.clear();
    return done;
  }
};

}  // namespace

std::expected<StageContext, std::string> stage_context(App& app, const RunContext& run) {
  const auto program = find_seven_zip(resource_folder(app), app.env());
  if (!program)
    return std::unexpected(seven_zip_missing());
  const fs::path base = path_from_utf8(install_base_dir(app));
  return StageContext{
      .base = base,
      .mods_dir = base / "mods",
      .profile_dir = profile_dir(app),
      .seven_zip = SevenZip{.program = *program, .listings = &app.service<ArchiveListingCache>(), .stop = run.cancel},
      .log = app.log(),
      .settings = app.settings(),
      .progress = [&app](const std::string& text, std::int64_t index,
                         std::int64_t total) { emit_install_progress(app, "mods", text, index, total); },
      .staging_counter = app.service<StagingCounter>().next};
}

bool has_hash_lookup_key(const PlanJson& archive) {
  const std::string md5 = text_of(json_member(source_of(archive), "nexusMd5"));
  const bool hex =
      md5.size() == 32 && std::ranges::all_of(md5, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  const auto mod_id = integer_of(json_member(source_of(archive), "modId"));
  return hex && size_of(archive) && mod_id && *mod_id >= 1;
}

std::string download_list_url(const std::string& base, const std::string& query,
                              const std::vector<const PlanJson*>& archives) {
  std::vector<std::string> need;
  std::vector<std::string> pages;
  for (const PlanJson* archive : archives) {
    const PlanJson& source = source_of(*archive);
    const auto mod_id = integer_of(json_member(source, "modId"));
    const auto file_id = integer_of(json_member(source, "fileId"));
    if (source_type(*archive) == "nexus" && mod_id && file_id)
      need.push_back(std::to_string(*mod_id) + "-" + std::to_string(*file_id));
    if (has_page(*archive)) pages.push_back(text_of(json_member(*archive, "id")));
  }
  std::string url = base + "/api/nexus-downloads" + query;
  bool first = query.empty();
  for (const auto& [key, values] : {std::pair{"need", &need}, std::pair{"archive", &pages}}) {
    const std::string value = join_texts(*values, ",");
    if (value.empty()) continue;
    url += std::string(first ? "?" : "&") + key + "=" + form_url_encode(value);
    first = false;
  }
  return url;
}

void open_download_list(App& app, const RunContext& run, const std::vector<const PlanJson*>& archives) {
  const fs::path downloads = downloads_dir(app);
  std::error_code ignored;  // best effort: the page is what the player needs most
  fs::create_directories(downloads, ignored);
  if (auto opened = app.opener().open(path_to_utf8(downloads)); !opened) app.log().write("[install] " + opened.error());
  const std::string url =
      download_list_url(api_base_url(app.env()), server_query(app.settings(), run.runtime), archives);
  if (auto opened = app.opener().open(url); !opened) app.log().write("[install] " + opened.error());
}

std::expected<fs::path, NexusFetchError> fetch_from_nexus(App& app, const PlanJson& archive, const std::string& token,
                                                          std::int64_t mod_id, std::int64_t file_id,
                                                          std::stop_token stop) {
  const NexusContext nexus = nexus_context(app);
  if (has_hash_lookup_key(archive)) {
    auto found =
        nexus_hash_lookup(nexus, token, ascii_lower(text_of(json_member(source_of(archive), "nexusMd5"))), mod_id);
    if (!found) return std::unexpected(NexusFetchError{found.error()});
    file_id = *found;
  }
  const auto link = nexus_download_link(nexus, token, mod_id, file_id);
  if (!link) return std::unexpected(NexusFetchError{link.error()});
  const std::string name = text_of(json_member(archive, "name"));
  const fs::path plain(path_from_utf8(name));
  const std::string extension = plain.has_extension() ? path_to_utf8(plain.extension()) : ".zip";
  const std::string file_name =
      path_to_utf8(plain.stem()) + "-" + std::to_string(mod_id) + "-" + std::to_string(file_id) + extension;
  const auto progress = [&app](const std::string& line) { emit_install_log(app, "mods", line, 0); };
  // The link points at Nexus's file servers: the download carries no Nexus token.
  auto file = download_to_downloads(app,
                                    DownloadTarget{.name = file_name,
                                                   .url = *link,
                                                   .label = "Pobieranie " + name,
                                                   .sha256 = ascii_lower(text_of(json_member(archive, "hash"))),
                                                   .size = size_of(archive)},
                                    progress, stop);
  if (!file) return std::unexpected(NexusFetchError{file.error(), file.error() == kDownloadDigestMismatch});
  return *file;
}

ArchiveSource archive_source(const PlanJson& archive, bool premium) {
  const std::string type = source_type(archive);
  if (type == "url") return ArchiveSource::download;
  if (premium && (type == "nexus" || has_hash_lookup_key(archive))) return ArchiveSource::nexus;
  if (type == "nexus" || has_page(archive)) return ArchiveSource::player;
  return ArchiveSource::none;
}

bool player_may_have_it(const PlanJson& archive, bool premium) {
  return premium ? has_page(archive) && !has_hash_lookup_key(archive)
                 : source_type(archive) == "nexus" || has_page(archive);
}

namespace {

// The plan's archives that the mods to install (and the root files, when due) need, in plan order.
std::vector<const PlanJson*> needed_plan_archives(const RunContext& run) {
  const PlanJson& archives = json_member(run.plan, "archives");
  const PlanJson& mods = json_member(run.plan, "mods");
  std::set<std::string> needed;
  for (const std::size_t index : run.install_list) {
    if (!mods.is_array() || index >= mods.size()) continue;
    for (auto& id : needed_archives(plan_mod_files(mods[index]))) needed.insert(std::move(id));
  }
  if (run.root.needs_root) {
    for (auto& id : needed_archives(plan_root(run.plan))) needed.insert(std::move(id));
  }
  std::vector<const PlanJson*> in_order;
  if (archives.is_array()) {
    for (const auto& archive : archives) {
      if (archive.is_object() && needed.contains(text_of(json_member(archive, "id")))) in_order.push_back(&archive);
    }
  }
  return in_order;
}

// A valid token of an account Nexus calls premium: such a player's archives download themselves.
std::optional<std::string> premium_token(App& app) {
  const auto user = app.settings().get("nexusUser");
  if (user.is_object() && user.contains("isPremium") && user["isPremium"] == true) {
    return valid_access_token(nexus_context(app));
  }
  return std::nullopt;
}

// Runs `produce` on a thread of its own, which hands archives over as they arrive, and installs
// the mods whose archives are all there meanwhile (looking every `interval` at the latest). The
// producer listens to `stop`, which is requested before the thread is joined however this ends.
void install_as_they_arrive(RunContext& run, const StageContext& stage, std::chrono::milliseconds interval,
                            LinkedStop& stop, const std::function<void(Arrivals&)>& produce) {
  Arrivals arrivals;
  std::jthread producer([&] {
    produce(arrivals);
    arrivals.finish();
  });
  const StopOnLeave leave{stop};
  for (bool finished = false; !finished;) {
    bool got = false;
    finished = arrivals.take(run, interval, got);
    if (got) install_ready_mods(run, stage);
  }
  producer.join();
}

// Brings every needed archive that is not on disk yet: found meanwhile, downloaded, fetched from
// Nexus, or set aside for the player (`wait_list`). The first error ends it (`fatal`).
struct Acquisition {
  App& app;
  const RunContext& run;
  const std::vector<const PlanJson*>& needed;
  const std::set<std::string>& present;  // found by the check
  const std::vector<fs::path>& watched;
  const std::optional<std::string>& token;
  std::vector<const PlanJson*> wait_list{};
  std::optional<std::string> fatal{};

  using Arrived = std::function<void(std::string id, fs::path path, bool obtained)>;

  void run_all(std::stop_token stop, const Arrived& arrived) {
    for (const PlanJson* entry : needed) {
      const std::string id = text_of(json_member(*entry, "id"));
      if (present.contains(id)) continue;
      if (stop.stop_requested()) {
        fatal = std::string(kWaitCancelled);
        return;
      }
      if (auto found = locate_archive(app, wanted_of(*entry), watched)) {
        arrived(id, *found, run.prefetched.contains(*found));  // what was fetched for this run goes after it
        continue;
      }
      if (!bring(*entry, id, stop, arrived)) return;
    }
  }

 private:
  // False when the whole acquisition ends here.
  bool bring(const PlanJson& archive, const std::string& id, std::stop_token stop, const Arrived& arrived) {
    const std::string name = text_of(json_member(archive, "name"));
    switch (archive_source(archive, token.has_value())) {
      case ArchiveSource::download: {
        const auto progress = [this](const std::string& line) { emit_install_log(app, "mods", line, 0); };
        auto file = download_to_downloads(app,
                                          DownloadTarget{.name = name,
                                                         .url = text_of(json_member(source_of(archive), "url")),
                                                         .label = "Pobieranie " + name,
                                                         .sha256 = ascii_lower(text_of(json_member(archive, "hash"))),
                                                         .size = size_of(archive)},
                                          progress, stop);
        if (!file) {
          fatal = stop.stop_requested()                     ? std::string(kWaitCancelled)
                  : file.error() == kDownloadDigestMismatch ? mismatch_text(name, false)
                                                            : file.error();
          return false;
        }
        arrived(id, *file, true);
        return true;
      }
      case ArchiveSource::nexus: {
        const std::int64_t mod_id = source_mod_id(archive);
        const std::int64_t file_id = integer_of(json_member(source_of(archive), "fileId")).value_or(0);
        auto file = fetch_from_nexus(app, archive, *token, mod_id, file_id, stop);
        if (file) {
          arrived(id, *file, true);
          return true;
        }
        if (stop.stop_requested()) {
          fatal = std::string(kWaitCancelled);
          return false;
        }
        if (file.error().mismatch) {
          fatal = mismatch_text(name, true);
          return false;
        }
        app.log().write("[install] auto-download failed for " + name + " (mod " + std::to_string(mod_id) + ", file " +
                        std::to_string(file_id) + "): " + file.error().text + " - falling back to manual download");
        emit_install_progress(app, "mods",
                              name + ": pobieranie automatyczne nie powiodło się (" + file.error().text +
                                  ") — oczekiwanie na ręczne pobranie",
                              0, 0);
        wait_list.push_back(&archive);
        return true;
      }
      case ArchiveSource::player: wait_list.push_back(&archive); return true;
      case ArchiveSource::none:
        fatal = name + ": brak źródła pobierania. Dodaj adres w data/manifest-sources.json po stronie API.";
        return false;
    }
    return false;
  }
};

// The archives the player may already have fetched by hand, looked for on disk; those found are
// the run's, the others come back.
std::expected<std::vector<const PlanJson*>, std::string> check_downloaded(App& app, RunContext& run,
                                                                         const std::vector<const PlanJson*>& needed,
                                                                         bool premium,
                                                                         const std::vector<fs::path>& watched) {
  std::vector<const PlanJson*> check;
  for (const PlanJson* archive : needed) {
    if (player_may_have_it(*archive, premium)) check.push_back(archive);
  }
  std::vector<const PlanJson*> missing;
  for (std::size_t i = 0; i < check.size(); ++i) {
    if (run.cancel.stop_requested()) return std::unexpected(std::string(kCheckCancelled));
    const PlanJson& archive = *check[i];
    emit_install_progress(app, "mods", "Sprawdzanie pobranych archiwów: " + text_of(json_member(archive, "name")),
                          static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(check.size()));
    if (auto found = locate_archive(app, wanted_of(archive), watched)) {
      run.available[text_of(json_member(archive, "id"))] = *found;
    } else {
      missing.push_back(&archive);
    }
  }
  return missing;
}

// The player downloads the rest by hand; each file found installs its mods at once.
std::expected<void, std::string> wait_for_player(App& app, RunContext& run, const StageContext& stage,
                                                 const std::vector<const PlanJson*>& wait_list,
                                                 const std::vector<const PlanJson*>& listed) {
  const bool listed_before = std::ranges::all_of(
      wait_list, [&](const PlanJson* archive) { return std::ranges::find(listed, archive) != listed.end(); });
  if (listed.empty() || !listed_before) open_download_list(app, run, wait_list);
  emit_install_log(app, "mods",
                   "Pobierz wskazane archiwa. Launcher wykryje je w folderze Pobrane, Vortex lub folderze Morvik i "
                   "automatycznie zainstaluje mody.",
                   static_cast<std::int64_t>(wait_list.size()));
  std::vector<WaitEntry> entries;
  for (const PlanJson* archive : wait_list) {
    const std::string name = text_of(json_member(*archive, "name"));
    entries.push_back(WaitEntry{.name = name,
                                .size = size_of(*archive),
                                .sha256 = ascii_lower(text_of(json_member(*archive, "hash"))),
                                .name_pattern = file_name_pattern(source_mod_id(*archive), name)});
  }
  std::expected<std::vector<fs::path>, std::string> waited;
  LinkedStop waiting(run.cancel);
  install_as_they_arrive(run, stage, 500ms, waiting, [&](Arrivals& arrivals) {
    try {
      waited = wait_for_downloads(app, entries, waiting.token(), [&](std::size_t index, const fs::path& path) {
        arrivals.add(text_of(json_member(*wait_list[index], "id")), path, true);
      });
    } catch (const std::exception& error) {
      waited = std::unexpected(std::string("Oczekiwanie na pobrane pliki przerwane: ") + error.what());
    }
  });
  install_ready_mods(run, stage);
  if (!waited) return std::unexpected(waited.error());
  return {};
}

}  // namespace

std::expected<bool, std::string> obtain_and_install(App& app, RunContext& run, const StageContext& stage) {
  const auto needed = needed_plan_archives(run);
  const auto token = premium_token(app);
  const auto watched = watched_folders(app);
  const auto missing = check_downloaded(app, run, needed, token.has_value(), watched);
  if (!missing) return std::unexpected(missing.error());

  // A background run never waits for the player.
  if (!missing->empty()) {
    if (run.background) return true;
    open_download_list(app, run, *missing);
    emit_install_log(app, "mods",
                     "Najpierw pobierz brakujące archiwa z otwartej listy. Launcher użyje też plików, które już masz.",
                     static_cast<std::int64_t>(missing->size()));
  }
  prepare_staging(run, stage);

  std::set<std::string> present;  // found by the check; the run's own map belongs to the install task
  for (const auto& [id, path] : run.available) present.insert(id);
  Acquisition acquisition{.app = app, .run = run, .needed = needed, .present = present, .watched = watched, .token = token};
  LinkedStop acquiring(run.cancel);
  if (run.background) {
    // Nothing is installed before it is known that the run need not wait.
    acquisition.run_all(acquiring.token(), [&run](std::string id, fs::path path, bool obtained) {
      if (obtained) run.obtained.insert(path);
      run.available[std::move(id)] = std::move(path);
    });
    if (acquisition.fatal) return std::unexpected(*acquisition.fatal);
    if (!acquisition.wait_list.empty()) return true;
    install_ready_mods(run, stage);
  } else {
    // Mods install as their archives arrive, while the rest download.
    install_ready_mods(run, stage);
    install_as_they_arrive(run, stage, 1000ms, acquiring, [&](Arrivals& arrivals) {
      try {
        acquisition.run_all(acquiring.token(), [&arrivals](std::string id, fs::path path, bool obtained) {
          arrivals.add(std::move(id), std::move(path), obtained);
        });
      } catch (const std::exception& error) {
        acquisition.fatal = std::string("Pobieranie archiwów przerwane: ") + error.what();
      }
    });
    if (acquisition.fatal) return std::unexpected(*acquisition.fatal);
  }
  if (run.cancel.stop_requested()) return std::unexpected(std::string(kWaitCancelled));
  if (acquisition.wait_list.empty()) return false;

  if (auto waited = wait_for_player(app, run, stage, acquisition.wait_list, *missing); !waited) {
    return std::unexpected(waited.error());
  }
  if (run.cancel.stop_requested()) return std::unexpected(std::string(kWaitCancelled));
  return false;
}

void ArchivePrefetch::start(App& app, std::optional<PlanJson> plan, std::optional<std::string> runtime) {
  std::stop_token token;
  {
    const std::lock_guard lock(m_mutex);
    if (m_running) return;
    m_running = true;
    m_stop = std::stop_source();
    token = m_stop.get_token();
  }
  app.workers().submit([this, &app, plan = std::move(plan), runtime = std::move(runtime), token]() mutable {
    const EitherStop stop(token, app.closing());
    try {
      if (!plan) {
        if (auto fetched = fetch_plan(app, runtime, stop.token())) plan = std::move(*fetched);
      }
      static const PlanJson kNone = PlanJson::array();
      const PlanJson& listed = plan ? json_member(*plan, "archives") : kNone;
      const PlanJson& archives = listed.is_array() ? listed : kNone;
      const auto watched = watched_folders(app);
      for (const auto& archive : archives) {
        if (stop.token().stop_requested()) break;
        const std::string hash = ascii_lower(text_of(json_member(archive, "hash")));
        if (!archive.is_object() || !is_sha256_hex(hash)) continue;  // the install finds it or says why not
        // An archive on disk already is listed for its extraction; only what the install would
        // download itself is downloaded, checked by its digest.
        if (const auto found = locate_archive(app, wanted_of(archive), watched)) {
          list_ahead(app, *found, stop.token());
          continue;
        }
        if (source_type(archive) != "url") continue;
        const std::string name = text_of(json_member(archive, "name"));
        auto file = download_to_downloads(app,
                                          DownloadTarget{.name = name,
                                                         .url = text_of(json_member(source_of(archive), "url")),
                                                         .label = "Pobieranie " + name,
                                                         .sha256 = hash,
                                                         .size = size_of(archive)},
                                          [](const std::string&) {}, stop.token());
        if (file) {
          list_ahead(app, *file, stop.token());
          const std::lock_guard lock(m_mutex);
          m_fetched.insert(*file);
        } else if (!stop.token().stop_requested()) {
          app.log().write("[install] early download of " + printable(name) + " failed (the install tries again): " +
                          file.error());
        }
      }
    } catch (const std::exception& error) {
      app.log().write(std::string("[install] early archive download failed: ") + error.what());
    }
    {
      const std::lock_guard lock(m_mutex);
      m_running = false;
    }
    m_done.notify_all();
  });
}

void ArchivePrefetch::stop() {
  const std::lock_guard lock(m_mutex);
  if (m_running) m_stop.request_stop();
}

std::set<fs::path> ArchivePrefetch::finish(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  if (!m_done.wait(lock, stop, [this] { return !m_running; })) {
    m_stop.request_stop();
    m_done.wait(lock, [this] { return !m_running; });
  }
  return std::exchange(m_fetched, {});
}

}  // namespace morvik
