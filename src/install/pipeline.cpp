#include "install/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/events.hpp"
#include "app/install_claim.hpp"
#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "common/disk_space.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/clean_masters.hpp"
#include "game/client_settings.hpp"
#include "game/creations.hpp"
#include "game/exe_version.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "game/game_profile.hpp"
#include "game/isolated_copy.hpp"
#include "install/archive_acquisition.hpp"
#include "install/isolated_install.hpp"
#include "install/mesh_patches.hpp"
#include "install/mesh_table.hpp"
#include "install/plan_source.hpp"
#include "install/skse_install.hpp"
#include "install/staging.hpp"
#include "install/verification.hpp"
#include "mo2/downloads.hpp"
#include "mo2/instance_config.hpp"
#include "mo2/launch_cleanups.hpp"
#include "mo2/mo2_commands.hpp"
#include "mo2/mo2_instance.hpp"
#include "mo2/mod_folders.hpp"
#include "mo2/nxm_handler.hpp"
#include "mo2/skse.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using PlanJson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kMeshModName = "Morvik Kveld - Poprawki modeli";
constexpr std::string_view kCancelled = "Cancelled";
constexpr std::string_view kNoCopyYet =
    "Osobna kopia Skyrima nie jest gotowa. Naciśnij GRAJ, aby ją utworzyć: oryginalny folder Skyrima zostaje bez "
    "zmian.";
// Lower case, because the names also appear in the player's warning; the files themselves are
// looked up through resolve_existing.
constexpr std::array<std::string_view, 5> kBaseMasters = {"skyrim.esm", "update.esm", "dawnguard.esm",
                                                          "hearthfires.esm", "dragonborn.esm"};

// The time each step of a run took, for the log and for install_status.
class StepTimes {
 public:
  // m_mark is initialised from m_start, which works because m_start is declared before it.
  explicit StepTimes(Log& log) : m_log(log), m_start(SteadyClock::now()), m_mark(m_start) {}
  // The step that ended now (its time runs from the end of the previous one).
  void done(std::string_view step) {
    const auto now = SteadyClock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_mark).count();
    // Moving the mark makes each time a difference: steps ending at 100 ms and 350 ms are recorded
    // as 100 and 250. If the run then ends at 400 ms, over() adds 50 with a total of 400.
    m_mark = now;
    m_last = step;
    m_steps.push_back(Json{{"step", step}, {"ms", ms}});
    m_log.write("[install] step " + std::string(step) + ": " + std::to_string(ms) + " ms");
  }
  // The run is over, however it ended: the time since the last finished step (the step that
  // failed, was cancelled or put off, or the last one's tail) and the whole run's.
  void over() {
    const auto now = SteadyClock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_mark).count();
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start).count();
    m_steps.push_back(Json{{"step", "end"}, {"after", m_last}, {"ms", ms}, {"totalMs", total}});
    m_log.write("[install] run over after step " + (m_last.empty() ? std::string("(none)") : m_last) + ": " +
                std::to_string(ms) + " ms more, " + std::to_string(total) + " ms in all");
  }
  [[nodiscard]] const Json& steps() const { return m_steps; }

 private:
  Log& m_log;
  SteadyClock::time_point m_start;
  SteadyClock::time_point m_mark;
  std::string m_last;
  Json m_steps = Json::array();
};

// The last run's report (install_status's `lastRun`).
struct InstallReport {
  // Guards both values below: the worker writes them while a status command may be reading on
  // another thread.
  std::mutex mutex;
  Json last = nullptr;
  Json steps = Json::array();  // the running or last run's steps
};

// The server's client version for a runtime ("/api/version"): only a non-empty `client` whose
// `runtime` is the one asked for.
std::optional<std::string> server_client_version(App& app, const std::optional<std::string>& runtime,
                                                 std::stop_token stop = {}) {
  // The runtime goes into the query when there is one, so the server answers for that build and
  // not for its default client.
  const std::string query = runtime ? server_query(app.settings(), *runtime) : server_query(app.settings());
  const auto reply =
      json_get(app.api_http(), api_url(app.env(), "/api/version") + query, {}, app.timeouts().request, stop);
  // A failed request and a reply that is not an object both end as "no version", and the callers
  // decide what that means for them.
  if (!reply || !reply->is_object()) return std::nullopt;
  const Json client = reply->value("client", Json());
  const Json answered = reply->value("runtime", Json());
  // Without a runtime the reply must name none either. A version published for another build would
  // otherwise be taken for this one.
  const bool same = runtime ? answered == Json(*runtime) : answered.is_null();
  if (!client.is_string() || client.get<std::string>().empty() || !same) return std::nullopt;
  return client.get<std::string>();
}

bool is_steam_17104(const fs::path& game) {
  return !game.empty() && detect_runtime(game) == std::optional<std::string>(std::string(kSteam17104Runtime));
}

// The client the server publishes for Steam 1.7.104 when the launcher's copy must be made (again)
// before the run: the player's game is that build and the copy is not.
std::optional<std::string> copy_switch_client(App& app, const fs::path& game) {
  const fs::path skyrim = path_from_utf8(app.settings().get_string(settings_keys::kSkyrimPath));
  if (app.settings().get(settings_keys::kIsolatedGame) != true || detect_runtime(game) || !is_steam_17104(skyrim))
    return std::nullopt;
  return server_client_version(app, std::string(kSteam17104Runtime));
}

// The game's own files in the launcher's copy, put right from the player's installation; or, for
// the player's own folder, the five base masters looked for.
// `owned`: the game-folder paths (lower case, "/"-joined) that a mod of the plan installs into the
// game folder itself; the mod's file stays, else the two would take turns on every run.
std::expected<std::optional<std::string>, std::string> vanilla_files_step(App& app, const fs::path& game,
                                                                          const std::set<std::string>& owned,
                                                                          std::stop_token cancel) {
  SettingsStore& settings = app.settings();
  const bool copy_in_use = settings.get(settings_keys::kIsolatedGame) == true && is_copy_ready(app) &&
                           game.lexically_normal() == isolated_dir(app).lexically_normal();
  if (!copy_in_use) {
    std::vector<std::string> missing;
    for (const auto master : kBaseMasters) {
      if (!resolve_existing(game, "Data/" + std::string(master))) missing.emplace_back(master);
    }
    if (missing.empty()) return std::nullopt;
    return "Vanilla file check failed: " + join_texts(missing, ", ") +
           " missing from the game folder. Verify the game files in Steam/GOG Galaxy.";
  }
  const fs::path source = path_from_utf8(settings.get_string(settings_keys::kSkyrimPath));
  if (!resolve_existing(source, "Data/Skyrim.esm")) return std::nullopt;
  const auto source_version = exe_file_version(source / "SkyrimSE.exe");
  const auto copy_version = exe_file_version(game / "SkyrimSE.exe");
  if (source_version && copy_version && *source_version != *copy_version) {
    return "Pominięto naprawę plików Skyrim. Instalacja źródłowa to " + *source_version + ", a kopia Kveld to " +
           *copy_version + ".";
  }
  const auto table = master_table(app);
  if (!table) app.log().write("[integrity] " + table.error() + ": the masters are left as they are");
  FileDigestCache& digests = app.state().file_digests;
  // Equal digests of two files that could both be read (an unreadable file proves nothing).
  const auto same_file = [&digests](const fs::path& a, const fs::path& b) {
    const std::string first = digests.digest(a);
    return !first.empty() && same_digest(first, digests.digest(b));
  };
  const auto size_of = [](const fs::path& file) -> std::optional<std::uintmax_t> {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? std::nullopt : std::optional(size);
  };
  std::vector<std::string> repairs;
  for (const auto& relative : vanilla_files(source)) {
    if (owned.contains(ascii_lower(relative))) continue;
    const auto copy = resolve_existing(game, relative);
    const fs::path original = source / path_from_utf8(relative);
    if (!copy) {
      repairs.push_back(relative);
      continue;
    }
    const auto copy_size = size_of(*copy);
    const auto source_size = size_of(original);
    const std::string name = ascii_lower(path_to_utf8(path_from_utf8(relative).filename()));
    const MasterRow* row = nullptr;
    if (table) {
      for (const auto& candidate : *table) {
        if (ascii_lower(candidate.master) == name) row = &candidate;
      }
    }
    bool good = false;
    if (!table && name.ends_with(".esm")) continue;  // cleaned or not, nothing can tell without the table
    if (row != nullptr) {
      // The player's own master, or a cleaned one: by its digest where the table knows it, else by
      // its size (Steam's masters have no published cleaned digest: they are never re-cleaned).
      good = copy_size && copy_size == source_size && same_file(*copy, original);
      for (const auto& variant : row->variants) {
        if (good || !copy_size || *copy_size != variant.cleaned_size) continue;
        good = !variant.cleaned_sha256 || same_digest(digests.digest(*copy), *variant.cleaned_sha256);
      }
    } else {
      good = copy_size && copy_size == source_size;
      const std::string extension = ascii_lower(path_to_utf8(path_from_utf8(relative).extension()));
      static constexpr std::array<std::string_view, 6> kHashed = {".dll", ".exe", ".esp", ".esm", ".esl", ".pex"};
      if (good && std::ranges::find(kHashed, extension) != kHashed.end()) {
        good = same_file(*copy, original);
      }
    }
    if (!good) repairs.push_back(relative);
  }
  if (repairs.empty()) return std::nullopt;
  app.log().write("[integrity] repairing " + std::to_string(repairs.size()) +
                  " vanilla file(s): " + join_texts(repairs, ", "));
  for (std::size_t i = 0; i < repairs.size(); ++i) {
    emit_install_progress(app, "download",
                          "Repairing vanilla game files… " + std::to_string(i + 1) + "/" +
                              std::to_string(repairs.size()) + " (" + repairs[i] + ")",
                          static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(repairs.size()));
    const auto target = resolve_for_write(game, repairs[i]);
    std::error_code ec;
    if (target) fs::create_directories(target->parent_path(), ec);
    const auto copied = target ? copy_file_whole(source / path_from_utf8(repairs[i]), *target,
                                                 [&cancel](std::uint64_t) { return !cancel.stop_requested(); })
                               : std::unexpected(std::string("bad path"));
    if (cancel.stop_requested()) return std::unexpected(std::string(kCancelled));
    if (!copied) return std::unexpected("Vanilla file repair failed on " + repairs[i] + ": " + copied.error());
  }
  app.log().write("[install] repaired " + std::to_string(repairs.size()) + " vanilla file(s)");
  return std::nullopt;
}

std::optional<std::vector<std::string>> load_order_of(const std::optional<Json>& info) {
  // No usable list gives no value, while an empty array gives an empty order; the two stay
  // distinct for the caller. Items that are not text are left out.
  if (!info || !info->is_object() || !info->contains("loadOrder") || !(*info)["loadOrder"].is_array())
    return std::nullopt;
  std::vector<std::string> order;
  for (const auto& item : (*info)["loadOrder"]) {
    if (item.is_string()) order.push_back(item.get<std::string>());
  }
  return order;
}

// The files this run downloaded or took from a watched folder, removed with their MO2 notes, but
// only from the launcher's own downloads folder: the player's folders keep their files.
void remove_obtained(App& app, const RunContext& run) {
  const fs::path downloads = downloads_dir(app).lexically_normal();
  std::vector<fs::path> files;
  for (const auto& file : run.obtained) {
    const fs::path normal = file.lexically_normal();
    if (normal.parent_path() == downloads) files.push_back(normal);
  }
  std::ranges::sort(files);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto percent = (i + 1) * 100 / files.size();
    emit_install_progress(app, "mods",
                          "Porządkowanie pobranych plików… " + std::to_string(percent) + "% (" + std::to_string(i + 1) +
                              "/" + std::to_string(files.size()) + ")",
                          static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(files.size()));
    std::error_code ignored;  // best effort: a file left behind is found again by its digest
    fs::remove(files[i], ignored);
    fs::remove(path_from_utf8(path_to_utf8(files[i]) + ".meta"), ignored);
  }
}

// Once every mod is in place: the launcher's own downloads go, whichever run made them, and so do
// its partial downloads of archives the plan no longer has.
void remove_own_archives(App& app, const RunContext& run) {
  std::set<std::string> wanted;
  const PlanJson& archives = json_member(run.plan, "archives");
  for (const auto& archive : archives.is_array() ? archives : PlanJson::array()) {
    wanted.insert(text_of(json_member(archive, "name")));
  }
  remove_own_downloads(app, wanted);
}

// A deferral is a result and not an error, so install_start leaves the stored pack state unchanged
// and the update can be offered again.
InstallResult deferral(std::string error) {
  return InstallResult{.success = false, .error = std::move(error), .deferred = true};
}

}  // namespace

Json install_status(App& app) {
  const fs::path game = active_game_dir(app);
  Json status;
  if (game.empty()) {
    status = Json{{"skse", false}, {"masters", false}, {"modlist", false}};
  } else {
    const auto runtime = detect_runtime(game);
    const bool mo2 = app.settings().get(settings_keys::kMo2Enabled) == true;
    const std::string files_version = app.settings().get_string(settings_keys::kFilesVersion);
    bool modlist = false;
    if (!files_version.empty() && !(mo2 && app.settings().get(settings_keys::kModpackState) == "failed")) {
      modlist = client_files_present(game, mo2, runtime, path_from_utf8(install_base_dir(app)) / "mods").present;
    }
    bool skse = false;
    if (const auto table = skse_table(app)) {
      if (const auto build = select_build(game, *table)) {
        skse =
            resolve_existing(game, kSkseLoader).has_value() && resolve_existing(game, build->runtime_dll).has_value();
      }
    }
    bool masters = false;
    if (runtime == std::optional<std::string>(std::string(kSteam17104Runtime))) {
      masters = std::ranges::all_of(kBaseMasters,
                                    [&](std::string_view name) {
                                      return resolve_existing(game, "Data/" + std::string(name)).has_value();
                                    }) &&
                resolve_existing(game, "Data/_resourcepack.esl").has_value();
    } else if (const auto table = master_table(app)) {
      masters = masters_cleaned(game, *table);
    }
    status = Json{{"skse", skse},
                  {"masters", masters},
                  {"runtime", runtime ? Json(*runtime) : Json()},
                  {"modlist", modlist},
                  {"filesVersion", app.settings().get(settings_keys::kFilesVersion)}};
  }
  InstallReport& report = app.service<InstallReport>();
  const std::scoped_lock lock(report.mutex);
  if (!report.last.is_null()) status["lastRun"] = report.last;
  return status;
}

std::expected<InstallResult, std::string> run_install(App& app, const InstallOptions& options, std::stop_token cancel,
                                                     InstallClaim* claim) {
  const bool background = options.background_version.has_value();
  Log& log = app.log();
  StepTimes steps(log);
  const auto keep_steps = [&] {
    steps.over();
    InstallReport& report = app.service<InstallReport>();
    const std::scoped_lock lock(report.mutex);
    report.steps = steps.steps();
  };
  struct Record {
    const std::function<void()>& save;
    ~Record() { save(); }
  };
  const std::function<void()> save_steps = keep_steps;
  const Record record{save_steps};
  const auto cancelled = [&] { return cancel.stop_requested(); };

  // Task steps: the process check and, for the automatic update, the profile's readiness.
  if (auto busy = check_processes_for_update(app)) {
    log.write("[install] Wstrzymano aktualizację: " + *busy);
    return InstallResult{.success = false, .error = *busy, .deferred = background};
  }
  SettingsStore& settings = app.settings();
  if (background) {
    const Json status = install_status(app);
    const bool ready = status.value("modlist", false) && status.value("skse", false) &&
                       settings.get(settings_keys::kModpackState) != "failed" &&
                       (settings.get(settings_keys::kIsolatedGame) != true || is_copy_ready(app)) &&
                       is_newer_version(*options.background_version, settings.get_string(settings_keys::kFilesVersion));
    if (!ready) return deferral("Profil nie jest gotowy do automatycznej aktualizacji.");
  }
  steps.done("checks");

  // What a killed run left of its unpacking and staging: this run holds the base folder's lock, so
  // nothing else can be using them (a run with nothing to install would otherwise keep them).
  for (const char* leftover : {".x", ".b", ".skse"}) {
    std::error_code ignored;  // best effort: removed again before its name is used
    fs::remove_all(path_from_utf8(install_base_dir(app)) / leftover, ignored);
  }

  // 1. Mode and game folder.
  RunContext run;
  run.mo2_mode = settings.get(settings_keys::kMo2Enabled) == true;
  run.force = options.force;
  run.background = background;
  run.cancel = cancel;
  if (!run.mo2_mode) log.write("[install] Mod Manager None");
  run.game = active_game_dir(app);
  if (run.game.empty()) return std::unexpected(std::string("Nie ustawiono folderu Skyrima."));

  // 2. The launcher's own copy. In copy mode nothing of the run may reach the player's own
  // folder: without a ready copy it is made first, as the Play button does.
  const bool copy_mode = settings.get(settings_keys::kIsolatedGame) == true;
  if (!background) {
    const bool switch_due = copy_switch_client(app, run.game).has_value();
    if (switch_due || (copy_mode && !is_copy_ready(app))) {
      emit_install_log(app, "download",
                       switch_due || is_steam_17104(run.game) ? "Przygotowywanie osobnej kopii Skyrim Steam 1.7.104…"
                                                              : "Przygotowywanie osobnej kopii Skyrima…",
                       0);
      const auto made = create_isolated_copy(
          app, std::nullopt, false, [&app](const std::string& line) { emit_install_log(app, "download", line, 0); },
          cancel);
      if (cancelled()) return std::unexpected(std::string(kCancelled));
      if (!made) return std::unexpected(made.error());
      if (!is_copy_ready(app))
        return std::unexpected(std::string("Kopiowanie Skyrima do osobnej kopii nie zostało zakończone."));
      run.game = active_game_dir(app);
      // The copy may have moved the installation base folder: the run holds that one too.
      if (claim != nullptr) {
        const auto locked = claim->also_lock(*made);
        if (!locked) return std::unexpected(locked.error());
        if (!*locked) return std::unexpected(std::string("An install is already running - wait for it to finish."));
      }
      steps.done("game copy");
    }
  }
  const fs::path own_game = path_from_utf8(settings.get_string(settings_keys::kSkyrimPath));
  if (copy_mode && (!is_copy_ready(app) || paths_overlap(run.game, own_game))) {
    return std::unexpected(std::string(kNoCopyYet));
  }

  // 3. Context.
  run.runtime = detect_runtime(run.game);
  const auto server = settings.active_server();
  if (!server) return std::unexpected(std::string("No server selected - open Settings and choose a server."));
  run.server = *server;
  if (!find_game_ini(app)) return std::unexpected(std::string("You must run vanilla skyrim at least once."));

  // 4. The install plan.
  auto plan = fetch_plan(app, run.runtime, cancel);
  if (cancelled()) return std::unexpected(std::string(kCancelled));
  if (!plan) return std::unexpected(manifest_failure_text(plan.error()));
  run.plan = std::move(*plan);
  steps.done("plan");

  // 5. The server's client version.
  run.server_version = server_client_version(app, run.runtime, cancel);
  if (cancelled()) return std::unexpected(std::string(kCancelled));

  // 6. The automatic update goes on only when nothing changed since it was offered.
  if (background) {
    const auto selected = settings.active_server();
    const PlanJson& version = json_member(run.plan, "version");
    const bool same = run.server_version == options.background_version && selected && *selected == run.server &&
                      (!version.is_string() || version.get<std::string>() == *options.background_version) &&
                      active_game_dir(app) == run.game &&
                      (settings.get(settings_keys::kMo2Enabled) == true) == run.mo2_mode;
    if (!same) return deferral("Wersja paczki lub profil uległy zmianie. Launcher sprawdzi aktualizację ponownie.");
  }

  // 7. Steam 1.7.104: the pack must be the server's, and the game one the server serves.
  if (run.runtime) {
    const PlanJson& version = json_member(run.plan, "version");
    if (!version.is_string() || !run.server_version || version.get<std::string>() != *run.server_version) {
      return std::unexpected(
          std::string("Wersja paczki Kveld dla Skyrim Steam 1.7.104 zmieniła się. Ponów aktualizację."));
    }
    if (auto checked =
            check_game_dir(run.game, ClientOffered::yes, app.state().game_exe_digests, app.state().file_digests);
        !checked) {
      return std::unexpected(checked.error());
    }
  }

  // An update a killed launcher left midway is put right before anything looks at the game folder.
  if (!run.mo2_mode) recover_direct_swap(run.game, log);
  if (const auto swept = sweep_left_temporaries(run.game, run.plan, !run.mo2_mode); swept > 0) {
    log.write("[install] removed " + std::to_string(swept) + " half-written file(s) an interrupted run left");
  }

  // 8. The game's own files, less those a mod replaces in the game folder (without MO2).
  std::set<std::string> owned;
  if (!run.mo2_mode) {
    const PlanJson& plan_mods = json_member(run.plan, "mods");
    for (const auto& mod : plan_mods.is_array() ? plan_mods : PlanJson::array()) {
      for (const auto& file : plan_mod_files(mod)) owned.insert("data/" + ascii_lower(text_of(json_member(file, "to"))));
    }
    for (const auto& file : plan_root(run.plan)) owned.insert(ascii_lower(text_of(json_member(file, "to"))));
  }
  auto vanilla = vanilla_files_step(app, run.game, owned, cancel);
  if (!vanilla) return std::unexpected(vanilla.error());
  steps.done("vanilla files");

  // 9. Server info.
  if (const auto info = json_get(app.api_http(), api_url(app.env(), "/api/serverinfo") + server_query(settings), {},
                                 std::chrono::milliseconds(10'000), cancel);
      info && info->is_object()) {
    run.server_info = *info;
  }
  if (cancelled()) return std::unexpected(std::string(kCancelled));
  const auto load_order = load_order_of(run.server_info);

  // 10. Mod Organizer 2.
  const fs::path base = path_from_utf8(install_base_dir(app));
  if (run.mo2_mode) {
    const auto setup = mo2_setup(
        app, base, [&app](const std::string& text) { emit_install_log(app, "download", text, 0); }, cancel);
    if (!setup) return std::unexpected(setup.error());
    if (auto ensured = ensure_mo2(*setup); !ensured) {
      if (cancelled()) return std::unexpected(std::string(kCancelled));
      return std::unexpected(ensured.error());
    }
    configure_instance(base, run.game, detect_game_store(run.game), load_order, log);
    register_nxm_handler(base, app.env(), log);
    const std::string skyrim = settings.get_string(settings_keys::kSkyrimPath);
    seed_profile_inis(app, skyrim.empty() ? run.game : path_from_utf8(skyrim));
    steps.done("mo2");
  }

  // 11. Game defaults.
  apply_game_defaults(app, run.game);

  // 12. The plan's shape.
  if (!json_member(run.plan, "mods").is_array() || !json_member(run.plan, "archives").is_array()) {
    return std::unexpected(std::string(
        "Manifest instalacji jest nieobecny lub nieprawidłowy. Uruchom npm run compile-manifest w folderze API."));
  }

  // 13. Without MO2 one path holds one file: the earlier mod keeps it.
  if (!run.mo2_mode) {
    std::set<std::string> claimed;
    std::size_t dropped = 0;
    for (auto& mod : run.plan["mods"]) {
      if (!mod.is_object() || !mod.contains("files") || !mod["files"].is_array()) continue;
      PlanJson kept = PlanJson::array();
      std::set<std::string> own;
      for (auto& file : mod["files"]) {
        const std::string key = ascii_lower(text_of(json_member(file, "to")));
        if (claimed.contains(key)) {
          ++dropped;
          continue;
        }
        own.insert(key);
        kept.push_back(std::move(file));
      }
      claimed.insert(own.begin(), own.end());
      mod["files"] = std::move(kept);
    }
    if (dropped > 0) {
      log.write("[install] Mod Manager None: " + std::to_string(dropped) +
                " file(s) left to a higher-priority mod with the same path");
    }
  }

  // 14. The repair starts Creations afresh and empties MO2's overwrite folder.
  if (run.force) {
    std::error_code ignored;  // best effort: a record left behind only makes the step quicker
    fs::remove(run.game / "creations-complete.json", ignored);
    if (run.mo2_mode) clean_overwrite(base, log);
  }

  // 15–17. Creations and masters; their notes are warnings.
  const PlanJson& creations = json_member(run.plan, "creations");
  auto creation_note =
      install_creations(app, run.game, Json(creations.is_null() ? PlanJson::object() : creations), cancel);
  if (cancelled()) return std::unexpected(std::string(kCancelled));
  if (!creation_note) return std::unexpected(creation_note.error());
  steps.done("creations");
  std::optional<std::string> masters_note;
  if (const auto table = master_table(app)) {
    const auto cleaned = clean_masters(app, run.game, *table, CleanMastersOptions{.stop = cancel});
    masters_note = cleaned ? cleaned->note : std::optional(cleaned.error());
  } else {
    masters_note = table.error();
  }
  steps.done("masters");
  for (const auto* note : {&*vanilla, &*creation_note, &masters_note}) {
    if (*note) run.warnings.push_back(**note);
  }
  if (cancelled()) return std::unexpected(std::string(kCancelled));

  // 18. The client's mod must be in the pack.
  const PlanJson& mods = run.plan["mods"];
  const bool has_client = std::ranges::any_of(mods, [](const PlanJson& mod) {
    return std::ranges::any_of(plan_mod_files(mod), [](const PlanJson& file) {
      return ascii_lower(text_of(json_member(file, "to"))) == "platform/plugins/skymp5-client.js";
    });
  });
  if (!has_client)
    return std::unexpected(std::string("Manifest nie zawiera moda klienta SkyMP. Skontaktuj się z administracją."));

  // 19. Up to date?
  run.up_to_date = run.server_version && *run.server_version == settings.get_string(settings_keys::kFilesVersion);

  // 20. The client's own configuration.
  for (const char* folder : {"Data/Platform/PluginsDev", "Data/Platform/PluginsNoLoad"}) {
    if (const auto found = resolve_existing(run.game, folder)) {
      std::error_code ignored;  // best effort: the client recreates them
      fs::remove_all(*found, ignored);
    }
  }
  if (auto written = write_client_settings(app, run.game, run.server, run.server_info.value_or(Json::object()));
      !written) {
    return std::unexpected(written.error());
  }

  // 21. Strays in the launcher's copy.
  if (const auto strays = remove_stray_files(app, run.game, Json(run.plan)); strays > 0) {
    log.write("[install] removed " + std::to_string(strays) + " stray file(s) from the game copy");
  }

  const auto stage = stage_context(app, run);
  if (!stage) return std::unexpected(stage.error());
  const auto skse = skse_table(app);
  if (!skse) return std::unexpected(skse.error());
  // SKSE's archive, fetched while the archives come (see below). A run that ends before SKSE's
  // step stops the fetch rather than waiting for it (the destructors run in reverse order).
  LinkedStop skse_ahead_stop(cancel);
  std::future<void> skse_ahead;
  const StopOnLeave skse_ahead_end{skse_ahead_stop};
  const auto install_skse = [&]() -> std::expected<void, std::string> {
    if (skse_ahead.valid()) {
      if (skse_ahead.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        emit_install_log(app, "mods", "Pobieranie SKSE…", 0);
      }
      skse_ahead.wait();
    }
    // The automatic update never waits for the player: it is put off instead.
    auto installed = install_skse_into(app, run.game, run.mo2_mode, cancel, !background);
    if (cancelled()) return std::unexpected(std::string(kCancelled));
    if (!installed && installed.error() == kSkseNeedsPlayer) return std::unexpected(std::string(kArchivesDeferred));
    if (!installed) return std::unexpected("Instalacja SKSE nie powiodła się: " + installed.error());
    steps.done("skse");
    return {};
  };
  const auto finish = [&]() -> std::expected<void, std::string> {
    auto finished = finish_profile(run, *stage);
    steps.done("profile");
    return finished;
  };

  // 24. The repair starts from nothing cached.
  if (run.force) {
    emit_install_log(app, "mods", "Czyszczenie pamięci podręcznej kompilacji i rozpakowywania…", 0);
    std::error_code ignored;  // best effort: what stays is removed again before it is used
    fs::remove_all(fs::path(base) / ".b", ignored);
    fs::remove_all(fs::path(base) / ".x", ignored);
  }

  // 25–26. Which mods need installing, and the game folder's own files.
  const VerifyContext verify{
      .mods_dir = base / "mods",
      .base = base,
      .digests = app.state().file_digests,
      .log = log,
      .progress = [&app](const std::string& line) { emit_install_log(app, "mods", line, 0); },
      .checked =
          [&app](std::size_t index, std::size_t total) {
            if (index % 10 == 0 || index == total) {
              app.emit("install:progress", Json{{"phase", "verify"}, {"index", index}, {"total", total}});
            }
          }};
  verify_mods(run, verify);
  check_root(run, verify, settings.get_string(settings_keys::kInstalledRootHash), *skse);
  steps.done("verification");

  // 27. Nothing to do.
  if (run.install_list.empty() && !run.root.needs_root) {
    if (auto finished = finish(); !finished) return std::unexpected(finished.error());
    remove_own_archives(app, run);
    return InstallResult{.success = true, .up_to_date = true, .mods_total = mods.size(), .warnings = run.warnings};
  }

  // 28. The mesh patch mod is built from the game's files, not downloaded.
  if (json_member(run.plan, "localMeshFixes") == true) {
    const auto mesh = std::ranges::find_if(
        run.install_list, [&](std::size_t index) { return text_of(json_member(mods[index], "name")) == kMeshModName; });
    if (mesh != run.install_list.end()) {
      run.install_list.erase(mesh);
      run.mesh_patches_due = true;
    }
  }

  // 29. Unchanged files stay.
  if (!run.force) {
    plan_retained_files(run, verify);
    log_skipped_archives(run, log);
    steps.done("retained files");
  }

  // 30–31. Archives, mods, root files. SKSE's own archive comes meanwhile when it is due.
  if (run.root.needs_root) {
    skse_ahead = std::async(std::launch::async, [&app, game = run.game, stop = skse_ahead_stop.token()] {
      try {
        prefetch_skse_archive(app, game, stop);
      } catch (const std::exception& error) {
        app.log().write(std::string("[install] SKSE archive fetch failed: ") + error.what());
      }
    });
  }
  // What was downloaded while the game was copied is there before the run looks for it.
  run.prefetched = app.service<ArchivePrefetch>().finish(cancel);
  if (cancelled()) return std::unexpected(std::string(kCancelled));
  auto obtained = obtain_and_install(app, run, *stage);
  steps.done("archives and mods");
  if (!obtained) {
    discard_extractions(run, *stage);
    return std::unexpected(obtained.error());
  }
  if (*obtained) return deferral(std::string(kArchivesDeferred));
  if (run.root.needs_root && !plan_root(run.plan).empty()) install_root_files(run, *stage);

  // 32. Failures end the run (a cancel is no failure of the mods).
  discard_extractions(run, *stage);
  if (cancelled()) return std::unexpected(std::string(kCancelled));
  if (!run.failures.empty() && disk_full(base, join_texts(run.failures, "; "))) {
    return std::unexpected(disk_full_text(base));
  }
  if (!run.failures.empty()) {
    return std::unexpected("Nie udało się zainstalować pozycji: " + std::to_string(run.failures.size()) +
                           ". Szczegóły: " + join_texts(run.failures, "; "));
  }

  // 33. Mesh patches.
  if (run.mesh_patches_due) {
    emit_install_log(app, "mods", "Przygotowywanie poprawek modeli z plików gry i modów…", 0);
    const MeshTable& table = load_mesh_table();
    auto files = build_mesh_patches(run.game, run.mo2_mode ? std::optional(base / "mods") : std::nullopt,
                                    table.archives, cancel);
    if (cancelled()) return std::unexpected(std::string(kCancelled));
    if (!files) return std::unexpected(files.error());
    PlanJson mod = {
        {"name", kMeshModName}, {"modId", 0}, {"hash", sha256_hex(table.text)}, {"files", PlanJson::array()}};
    for (auto& file : *files) mod["files"].push_back(std::move(file));
    auto installed = run.mo2_mode ? install_mod_mo2(mod, run, *stage) : install_mod_direct(mod, run, *stage);
    if (!installed) return std::unexpected(installed.error());
    steps.done("mesh patches");
  }

  if (cancelled()) return std::unexpected(std::string(kCancelled));

  // 34. SKSE with the root files.
  if (run.root.needs_root) {
    if (auto installed = install_skse(); !installed) {
      if (installed.error() == kArchivesDeferred) return deferral(installed.error());
      return std::unexpected(installed.error());
    }
  }

  // 35–36. The profile, then the downloads this run made.
  if (cancelled()) return std::unexpected(std::string(kCancelled));
  if (auto finished = finish(); !finished) return std::unexpected(finished.error());
  remove_obtained(app, run);
  remove_own_archives(app, run);
  steps.done("clean-up");

  // 37.
  return InstallResult{
      .success = true, .up_to_date = run.up_to_date, .mods_total = mods.size(), .warnings = run.warnings};
}

namespace {

CommandResult install_start(App& app, const Json& args) {
  const Json& mode = args.at("mode");
  const Json& opts = args.at("opts");
  InstallOptions options;
  options.force = mode == "modlist" && opts.is_object() && opts.value("force", Json()) == true;
  if (opts.is_object() && opts.contains("backgroundVersion") && opts["backgroundVersion"].is_string()) {
    options.background_version = opts["backgroundVersion"].get<std::string>();
  }
  constexpr std::string_view kRunBusy = "An install is already running - wait for it to finish.";
  auto claimed = claim_install(app, path_from_utf8(install_base_dir(app)), kRunBusy);
  if (!claimed) {
    if (claimed.error() == kRunBusy) {
      emit_install_log(app, "mods", "Instalacja już trwa. Najpierw naciśnij Anuluj, aby ją zatrzymać.", 0);
    }
    app.emit("install:complete", Json{{"success", false}, {"error", claimed.error()}});
    return Json();
  }
  auto claim = std::make_shared<InstallClaim>(std::move(*claimed));
  const std::stop_token cancel = claim->stop();
  app.workers().submit([&app, options, cancel, claim] {
    const EitherStop stop(cancel, app.closing());
    std::expected<InstallResult, std::string> outcome = std::unexpected(std::string());
    try {
      outcome = run_install(app, options, stop.token(), claim.get());
    } catch (const std::exception& error) {
      outcome = std::unexpected(std::string("Instalacja przerwana: ") + error.what());
    } catch (...) {
      outcome = std::unexpected(std::string("Instalacja przerwana: nieznany błąd"));
    }
    Json answer;
    try {
      if (outcome) {
        if (outcome->success) app.settings().set(std::string(settings_keys::kModpackState), "ready");
        answer = install_result_json(*outcome);
        if (!outcome->success && !answer.contains("deferred")) answer["deferred"] = false;
      } else {
        const std::string text = outcome.error() == kCancelled ? "Install cancelled." : outcome.error();
        app.log().write("[install] ABORT: " + text);
        app.settings().set(std::string(settings_keys::kModpackState), "failed");
        answer = Json{{"success", false}, {"error", text}};
      }
      {
        InstallReport& report = app.service<InstallReport>();
        const std::scoped_lock lock(report.mutex);
        report.last = Json{{"result", answer}, {"steps", report.steps}, {"finishedAt", app.clock().now_ms()}};
      }
    } catch (...) {
      // Whatever went wrong here, the page still hears that the run is over.
      answer = Json{{"success", false}, {"error", "Instalacja przerwana: nieznany błąd"}};
    }
    // The state is written before the flag goes, so no new run can start in between.
    claim->release();
    app.emit("install:complete", answer);
  });
  return Json();
}

CommandResult install_cancel(App& app, const Json& /*args*/) {
  (void)app.state().install.request_stop();  // nothing running: nothing to stop, and no later run hears it
  return Json();
}

CommandResult files_update_check(App& app, const Json& /*args*/) {
  const fs::path game = active_game_dir(app);
  if (const auto copy_client = copy_switch_client(app, game)) {
    return Json{{"ok", true}, {"updateAvailable", true}, {"serverVersion", *copy_client}};
  }
  const auto runtime = game.empty() ? std::nullopt : detect_runtime(game);
  const auto version = server_client_version(app, runtime);
  if (!version) return Json{{"ok", false}, {"updateAvailable", false}};
  SettingsStore& settings = app.settings();
  const bool mo2 = settings.get(settings_keys::kMo2Enabled) == true;
  bool installed =
      !game.empty() && client_files_present(game, mo2, runtime, path_from_utf8(install_base_dir(app)) / "mods").present;
  if (installed) {
    const auto table = skse_table(app);
    installed = table && !skse_check(game, *table);
  }
  const bool failed = settings.get(settings_keys::kModpackState) == "failed";
  const std::string files_version = settings.get_string(settings_keys::kFilesVersion);
  const bool automatic = installed && !failed &&
                         (settings.get(settings_keys::kIsolatedGame) != true || is_copy_ready(app)) &&
                         is_newer_version(*version, files_version) && !app.state().install.busy() &&
                         !check_processes_for_update(app);
  return Json{{"ok", true},
              {"updateAvailable", *version != files_version || !installed || failed},
              {"autoUpdateAvailable", automatic},
              {"serverVersion", *version}};
}

CommandResult install_status_command(App& app, const Json& /*args*/) { return install_status(app); }

}  // namespace

// The strings are the names the page calls, so renaming one here breaks its callers without a
// compile error.
void register_pipeline_commands(Dispatcher& dispatcher) {
  dispatcher.add("install_start", install_start);
  dispatcher.add("install_cancel", install_cancel);
  dispatcher.add("files_update_check", files_update_check);
  dispatcher.add("install_status", install_status_command);
}

}  // namespace morvik
