#include "install/install_run.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "app/install_claim.hpp"
#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_view.hpp"
#include "common/disk_space.hpp"
#include "common/json_text.hpp"
#include "common/known_game_files.hpp"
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
#include "game/process_tests.hpp"
#include "install/archive_acquisition.hpp"
#include "install/client_files.hpp"
#include "install/client_version.hpp"
#include "install/direct_install.hpp"
#include "install/isolated_install.hpp"
#include "install/mesh_patches.hpp"
#include "install/mesh_table.hpp"
#include "install/mo2_mod_install.hpp"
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
constexpr std::string_view kRunCancelled = "Install cancelled.";
constexpr std::string_view kNoCopyYet =
    "Osobna kopia Skyrima nie jest gotowa. Naciśnij GRAJ, aby ją utworzyć: oryginalny folder Skyrima zostaje bez "
    "zmian.";

// The time each step of a run took, for the log and for install_status.
class StepTimes {
 public:
  explicit StepTimes(Log& log) : m_log(log), m_start(SteadyClock::now()), m_mark(m_start) {}
  // The step that ended now (its time runs from the end of the previous one).
  void done(std::string_view step) {
    const auto now = SteadyClock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_mark).count();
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


bool is_steam_17104(const fs::path& game) {
  return !game.empty() && detect_runtime(game) == std::optional<std::string>(std::string(kSteam17104Runtime));
}

// The game's own files in the launcher's copy, put right from the player's installation; or, for
// the player's own folder, the five base masters looked for.
// `owned`: the game-folder paths (lower case, "/"-joined) that a mod of the plan installs into the
// game folder itself; the mod's file stays, else the two would take turns on every run.
std::expected<std::optional<std::string>, std::string> vanilla_files_step(App& app, const fs::path& game,
                                                                          const std::set<std::string>& owned,
                                                                          std::stop_token cancel) {
  SettingsStore& settings = app.settings();
  const bool copy_in_use = SettingsView(settings).isolated_game() && is_copy_ready(app) &&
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
  const fs::path source = SettingsView(settings).skyrim_path();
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


}  // namespace

std::optional<std::string> server_client_version(App& app, const std::optional<std::string>& runtime,
                                                 std::stop_token stop) {
  const std::string query = runtime ? server_query(app.settings(), *runtime) : server_query(app.settings());
  const auto reply =
      json_get(app.api_http(), api_url(app.env(), "/api/version") + query, {}, app.timeouts().request, stop);
  if (!reply || !reply->is_object()) return std::nullopt;
  const Json client = reply->value("client", Json());
  const Json answered = reply->value("runtime", Json());
  const bool same = runtime ? answered == Json(*runtime) : answered.is_null();
  if (!client.is_string() || client.get<std::string>().empty() || !same) return std::nullopt;
  return client.get<std::string>();
}

std::optional<std::string> copy_switch_client(App& app, const fs::path& game) {
  const fs::path skyrim = SettingsView(app.settings()).skyrim_path();
  if (!SettingsView(app.settings()).isolated_game() || detect_runtime(game) || !is_steam_17104(skyrim))
    return std::nullopt;
  return server_client_version(app, std::string(kSteam17104Runtime));
}

Json install_status(App& app) {
  const fs::path game = active_game_dir(app);
  Json status;
  if (game.empty()) {
    status = Json{{"skse", false}, {"masters", false}, {"modlist", false}};
  } else {
    const auto runtime = detect_runtime(game);
    const bool mo2 = SettingsView(app.settings()).mo2_enabled();
    const std::string files_version = SettingsView(app.settings()).files_version();
    bool modlist = false;
    if (!files_version.empty() && !(mo2 && SettingsView(app.settings()).modpack_failed())) {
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

namespace {

// One install run as its steps see it: what the run was asked for, what it learns on the way and
// what it holds until it ends.
struct Run {
  Run(App& a, const InstallOptions& o, std::stop_token c, InstallClaim* held)
      : app(a), options(o), cancel(std::move(c)), claim(held), log(a.log()), settings(a.settings()), view(settings) {}

  App& app;
  const InstallOptions& options;
  std::stop_token cancel;
  InstallClaim* claim;
  Log& log;
  SettingsStore& settings;
  SettingsView view;
  bool background = false;
  bool copy_mode = false;
  fs::path base;
  RunContext ctx;
  std::optional<std::string> vanilla_note;
  std::optional<std::vector<std::string>> load_order;
  std::optional<StageContext> stage;
  std::optional<SkseTable> skse;
  bool nothing_to_do = false;
  // A foreground run that finds the game running is refused but not put off: the page shows the
  // text, and nothing counts as failed.
  bool put_off_is_deferral = true;
  // SKSE's archive, fetched while the archives come. A run that ends before SKSE's step stops the
  // fetch rather than waiting for it (members end in reverse order: the stop comes first).
  LinkedStop skse_ahead_stop{cancel};
  std::future<void> skse_ahead;
  StopOnLeave skse_ahead_end{skse_ahead_stop};
};

using StepResult = std::expected<StepEnd, InstallError>;

StepResult failed(std::string text) { return std::unexpected(InstallError{InstallErrorKind::failed, std::move(text)}); }
StepResult put_off(std::string text) {
  return std::unexpected(InstallError{InstallErrorKind::deferred, std::move(text)});
}
constexpr StepEnd kGoOn{};

StepResult process_check(Run& run) {
  if (auto busy = check_processes_for_update(run.app)) {
    run.log.write("[install] Wstrzymano aktualizację: " + *busy);
    run.put_off_is_deferral = run.background;
    return put_off(*busy);
  }
  if (run.background) {
    const Json status = install_status(run.app);
    const bool ready =
        status.value("modlist", false) && status.value("skse", false) &&
        !run.view.modpack_failed() &&
        (!run.view.isolated_game() || is_copy_ready(run.app)) &&
        is_newer_version(*run.options.background_version, run.view.files_version());
    if (!ready) return put_off("Profil nie jest gotowy do automatycznej aktualizacji.");
  }
  // What a killed run left of its unpacking and staging: this run holds the base folder's lock, so
  // nothing else can be using them (a run with nothing to install would otherwise keep them).
  for (const char* leftover : {".x", ".b", ".skse"}) {
    std::error_code ignored;  // best effort: removed again before its name is used
    fs::remove_all(path_from_utf8(install_base_dir(run.app)) / leftover, ignored);
  }
  return kGoOn;
}

// The mode, the game folder and, in copy mode, the launcher's own copy: nothing of the run may
// reach the player's own folder, so without a ready copy it is made first, as the Play button does.
StepResult game_copy(Run& run) {
  App& app = run.app;
  RunContext& ctx = run.ctx;
  ctx.mo2_mode = run.view.mo2_enabled();
  ctx.force = run.options.force;
  ctx.background = run.background;
  ctx.cancel = run.cancel;
  if (!ctx.mo2_mode) run.log.write("[install] Mod Manager None");
  ctx.game = active_game_dir(app);
  if (ctx.game.empty()) return failed("Nie ustawiono folderu Skyrima.");

  run.copy_mode = run.view.isolated_game();
  if (!run.background) {
    const bool switch_due = copy_switch_client(app, ctx.game).has_value();
    if (switch_due || (run.copy_mode && !is_copy_ready(app))) {
      emit_install_log(app, "download",
                       switch_due || is_steam_17104(ctx.game) ? "Przygotowywanie osobnej kopii Skyrim Steam 1.7.104…"
                                                              : "Przygotowywanie osobnej kopii Skyrima…",
                       0);
      const auto made = create_isolated_copy(
          app, std::nullopt, false, [&app](const std::string& line) { emit_install_log(app, "download", line, 0); },
          run.cancel);
      if (!made) return failed(made.error());
      if (!is_copy_ready(app)) return failed("Kopiowanie Skyrima do osobnej kopii nie zostało zakończone.");
      ctx.game = active_game_dir(app);
      // The copy may have moved the installation base folder: the run holds that one too.
      if (run.claim != nullptr) {
        const auto locked = run.claim->also_lock(*made);
        if (!locked) return failed(locked.error());
        if (!*locked) return failed("An install is already running - wait for it to finish.");
      }
    }
  }
  const fs::path own_game = run.view.skyrim_path();
  if (run.copy_mode && (!is_copy_ready(app) || paths_overlap(ctx.game, own_game))) return failed(std::string(kNoCopyYet));

  ctx.runtime = detect_runtime(ctx.game);
  const auto server = run.settings.active_server();
  if (!server) return failed("No server selected - open Settings and choose a server.");
  ctx.server = *server;
  if (!find_game_ini(app)) return failed("You must run vanilla skyrim at least once.");
  return kGoOn;
}

StepResult plan(Run& run) {
  auto fetched = fetch_plan(run.app, run.ctx.runtime, run.cancel);
  if (!fetched) return failed(manifest_failure_text(fetched.error()));
  run.ctx.plan = std::move(*fetched);
  return kGoOn;
}

// The server's client version, which the automatic update and the Steam 1.7.104 pack must match;
// then what a killed launcher left midway is put right before anything looks at the game folder.
StepResult versions(Run& run) {
  App& app = run.app;
  RunContext& ctx = run.ctx;
  ctx.server_version = server_client_version(app, ctx.runtime, run.cancel);
  if (run.cancel.stop_requested()) return failed(std::string(kCancelled));
  const PlanJson& version = json_member(ctx.plan, "version");
  if (run.background) {
    // The automatic update goes on only when nothing changed since it was offered.
    const auto selected = run.settings.active_server();
    const bool same = ctx.server_version == run.options.background_version && selected && *selected == ctx.server &&
                      (!version.is_string() || version.get<std::string>() == *run.options.background_version) &&
                      active_game_dir(app) == ctx.game &&
                      run.view.mo2_enabled() == ctx.mo2_mode;
    if (!same) return put_off("Wersja paczki lub profil uległy zmianie. Launcher sprawdzi aktualizację ponownie.");
  }
  if (ctx.runtime) {
    // Steam 1.7.104: the pack must be the server's, and the game one the server serves.
    if (!version.is_string() || !ctx.server_version || version.get<std::string>() != *ctx.server_version) {
      return failed("Wersja paczki Kveld dla Skyrim Steam 1.7.104 zmieniła się. Ponów aktualizację.");
    }
    if (auto checked =
            check_game_dir(ctx.game, ClientOffered::yes, app.state().game_exe_digests, app.state().file_digests);
        !checked) {
      return failed(checked.error());
    }
  }
  if (!ctx.mo2_mode) recover_direct_swap(ctx.game, run.log);
  if (const auto swept = sweep_left_temporaries(ctx.game, ctx.plan, !ctx.mo2_mode); swept > 0) {
    run.log.write("[install] removed " + std::to_string(swept) + " half-written file(s) an interrupted run left");
  }
  return kGoOn;
}

// The game's own files, less those a mod replaces in the game folder (without MO2).
StepResult vanilla_repair(Run& run) {
  std::set<std::string> owned;
  if (!run.ctx.mo2_mode) {
    const PlanJson& plan_mods = json_member(run.ctx.plan, "mods");
    for (const auto& mod : plan_mods.is_array() ? plan_mods : PlanJson::array()) {
      for (const auto& file : plan_mod_files(mod)) owned.insert("data/" + ascii_lower(text_of(json_member(file, "to"))));
    }
    for (const auto& file : plan_root(run.ctx.plan)) owned.insert(ascii_lower(text_of(json_member(file, "to"))));
  }
  auto vanilla = vanilla_files_step(run.app, run.ctx.game, owned, run.cancel);
  if (!vanilla) return failed(vanilla.error());
  run.vanilla_note = *vanilla;
  return kGoOn;
}

// Without MO2 one path holds one file: the earlier mod keeps it.
void leave_each_path_to_one_mod(RunContext& ctx, Log& log) {
  std::set<std::string> claimed;
  std::size_t dropped = 0;
  for (auto& mod : ctx.plan["mods"]) {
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

// The server's load order, Mod Organizer 2 with its instance and profile, and the game's defaults.
StepResult mo2_preparation(Run& run) {
  App& app = run.app;
  RunContext& ctx = run.ctx;
  if (const auto info = json_get(app.api_http(), api_url(app.env(), "/api/serverinfo") + server_query(run.settings), {},
                                 std::chrono::milliseconds(10'000), run.cancel);
      info && info->is_object()) {
    ctx.server_info = *info;
  }
  if (run.cancel.stop_requested()) return failed(std::string(kCancelled));
  run.load_order = load_order_of(ctx.server_info);
  run.base = path_from_utf8(install_base_dir(app));
  if (ctx.mo2_mode) {
    const auto setup = mo2_setup(
        app, run.base, [&app](const std::string& text) { emit_install_log(app, "download", text, 0); }, run.cancel);
    if (!setup) return failed(setup.error());
    if (auto ensured = ensure_mo2(*setup); !ensured) return failed(ensured.error());
    configure_instance(run.base, ctx.game, detect_game_store(ctx.game), run.load_order, run.log);
    register_nxm_handler(run.base, app.env(), run.log);
    const fs::path skyrim = run.view.skyrim_path();
    seed_profile_inis(app, skyrim.empty() ? ctx.game : skyrim);
  }
  apply_game_defaults(app, ctx.game);
  if (!json_member(ctx.plan, "mods").is_array() || !json_member(ctx.plan, "archives").is_array()) {
    return failed("Manifest instalacji jest nieobecny lub nieprawidłowy. Uruchom npm run compile-manifest w folderze API.");
  }
  if (!ctx.mo2_mode) leave_each_path_to_one_mod(ctx, run.log);
  // The repair starts Creations afresh and empties MO2's overwrite folder.
  if (ctx.force) {
    std::error_code ignored;  // best effort: a record left behind only makes the step quicker
    fs::remove(ctx.game / "creations-complete.json", ignored);
    if (ctx.mo2_mode) clean_overwrite(run.base, run.log);
  }
  return kGoOn;
}

// Creations and masters; their notes (and the vanilla repair's) are warnings.
StepResult creations_and_masters(Run& run) {
  RunContext& ctx = run.ctx;
  const PlanJson& creations = json_member(ctx.plan, "creations");
  auto creation_note =
      install_creations(run.app, ctx.game, Json(creations.is_null() ? PlanJson::object() : creations), run.cancel);
  if (!creation_note) return failed(creation_note.error());
  if (run.cancel.stop_requested()) return failed(std::string(kCancelled));
  std::optional<std::string> masters_note;
  if (const auto table = master_table(run.app)) {
    const auto cleaned = clean_masters(run.app, ctx.game, *table, CleanMastersOptions{.stop = run.cancel});
    masters_note = cleaned ? cleaned->note : std::optional(cleaned.error());
  } else {
    masters_note = table.error();
  }
  for (const auto* note : {&run.vanilla_note, &*creation_note, &masters_note}) {
    if (*note) ctx.warnings.push_back(**note);
  }
  return kGoOn;
}

// The client's mod, its configuration and the copy's strays; then what staging needs.
StepResult client_files(Run& run) {
  App& app = run.app;
  RunContext& ctx = run.ctx;
  const bool has_client = std::ranges::any_of(ctx.plan["mods"], [](const PlanJson& mod) {
    return std::ranges::any_of(plan_mod_files(mod), [](const PlanJson& file) {
      return ascii_lower(text_of(json_member(file, "to"))) == "platform/plugins/skymp5-client.js";
    });
  });
  if (!has_client) return failed("Manifest nie zawiera moda klienta SkyMP. Skontaktuj się z administracją.");
  ctx.up_to_date = ctx.server_version && *ctx.server_version == run.view.files_version();
  for (const char* folder : {"Data/Platform/PluginsDev", "Data/Platform/PluginsNoLoad"}) {
    if (const auto found = resolve_existing(ctx.game, folder)) {
      std::error_code ignored;  // best effort: the client recreates them
      fs::remove_all(*found, ignored);
    }
  }
  if (auto written = write_client_settings(app, ctx.game, ctx.server, ctx.server_info.value_or(Json::object()));
      !written) {
    return failed(written.error());
  }
  if (const auto strays = remove_stray_files(app, ctx.game, Json(ctx.plan)); strays > 0) {
    run.log.write("[install] removed " + std::to_string(strays) + " stray file(s) from the game copy");
  }
  auto stage = stage_context(app, ctx);
  if (!stage) return failed(stage.error());
  run.stage.emplace(std::move(*stage));
  auto skse = skse_table(app);
  if (!skse) return failed(skse.error());
  run.skse = std::move(*skse);
  // The repair starts from nothing cached.
  if (ctx.force) {
    emit_install_log(app, "mods", "Czyszczenie pamięci podręcznej kompilacji i rozpakowywania…", 0);
    std::error_code ignored;  // best effort: what stays is removed again before it is used
    fs::remove_all(run.base / ".b", ignored);
    fs::remove_all(run.base / ".x", ignored);
  }
  return kGoOn;
}

VerifyContext verify_context(Run& run) {
  App& app = run.app;
  return VerifyContext{
      .mods_dir = run.base / "mods",
      .base = run.base,
      .digests = app.state().file_digests,
      .log = run.log,
      .progress = [&app](const std::string& line) { emit_install_log(app, "mods", line, 0); },
      .checked =
          [&app](std::size_t index, std::size_t total) {
            if (index % 10 == 0 || index == total) {
              app.emit("install:progress", Json{{"phase", "verify"}, {"index", index}, {"total", total}});
            }
          }};
}

// Which mods need installing, and the game folder's own files. With nothing to do the run ends here.
StepResult verification(Run& run) {
  RunContext& ctx = run.ctx;
  const VerifyContext verify = verify_context(run);
  verify_mods(ctx, verify);
  check_root(ctx, verify, run.settings.get_string(settings_keys::kInstalledRootHash), *run.skse);
  if (!ctx.install_list.empty() || ctx.root.needs_root) return kGoOn;
  if (auto finished = finish_profile(ctx, *run.stage); !finished) return failed(finished.error());
  remove_own_archives(run.app, ctx);
  run.nothing_to_do = true;
  return StepEnd{.run_complete = true};
}

// The archives (from disk, Nexus or the player's hands) and the mods they hold, then the root files.
// The mesh patch mod is built from the game's files later, not downloaded; unchanged files stay;
// SKSE's own archive comes meanwhile when it is due.
StepResult acquisition_and_staging(Run& run) {
  App& app = run.app;
  RunContext& ctx = run.ctx;
  const PlanJson& mods = ctx.plan["mods"];
  if (json_member(ctx.plan, "localMeshFixes") == true) {
    const auto mesh = std::ranges::find_if(
        ctx.install_list, [&](std::size_t index) { return text_of(json_member(mods[index], "name")) == kMeshModName; });
    if (mesh != ctx.install_list.end()) {
      ctx.install_list.erase(mesh);
      ctx.mesh_patches_due = true;
    }
  }
  if (!ctx.force) {
    plan_retained_files(ctx, verify_context(run));
    log_skipped_archives(ctx, run.log);
  }
  if (ctx.root.needs_root) {
    run.skse_ahead = std::async(std::launch::async, [&app, game = ctx.game, stop = run.skse_ahead_stop.token()] {
      try {
        prefetch_skse_archive(app, game, stop);
      } catch (const std::exception& error) {
        app.log().write(std::string("[install] SKSE archive fetch failed: ") + error.what());
      }
    });
  }
  // What was downloaded while the game was copied is there before the run looks for it.
  ctx.prefetched = app.service<ArchivePrefetch>().finish(run.cancel);
  if (run.cancel.stop_requested()) return failed(std::string(kCancelled));
  auto obtained = obtain_and_install(app, ctx, *run.stage);
  if (!obtained) {
    discard_extractions(ctx, *run.stage);
    return failed(obtained.error());
  }
  if (*obtained) return put_off(std::string(kArchivesDeferred));
  if (ctx.root.needs_root && !plan_root(ctx.plan).empty()) install_root_files(ctx, *run.stage);
  discard_extractions(ctx, *run.stage);
  // Failures end the run (a cancel is no failure of the mods).
  if (run.cancel.stop_requested()) return failed(std::string(kCancelled));
  if (!ctx.failures.empty() && disk_full(run.base, join_texts(ctx.failures, "; "))) return failed(disk_full_text(run.base));
  if (!ctx.failures.empty()) {
    return failed("Nie udało się zainstalować pozycji: " + std::to_string(ctx.failures.size()) +
                  ". Szczegóły: " + join_texts(ctx.failures, "; "));
  }
  return kGoOn;
}

StepResult mesh_patches(Run& run) {
  RunContext& ctx = run.ctx;
  if (!ctx.mesh_patches_due) return kGoOn;
  emit_install_log(run.app, "mods", "Przygotowywanie poprawek modeli z plików gry i modów…", 0);
  const MeshTable& table = load_mesh_table();
  auto files = build_mesh_patches(ctx.game, ctx.mo2_mode ? std::optional(run.base / "mods") : std::nullopt,
                                  table.archives, run.cancel);
  if (!files) return failed(files.error());
  PlanJson mod = {{"name", kMeshModName}, {"modId", 0}, {"hash", sha256_hex(table.text)}, {"files", PlanJson::array()}};
  for (auto& file : *files) mod["files"].push_back(std::move(file));
  auto installed = ctx.mo2_mode ? install_mod_mo2(mod, ctx, *run.stage) : install_mod_direct(mod, ctx, *run.stage);
  if (!installed) return failed(installed.error());
  return kGoOn;
}

StepResult skse(Run& run) {
  RunContext& ctx = run.ctx;
  if (!ctx.root.needs_root) return kGoOn;
  if (run.skse_ahead.valid()) {
    if (run.skse_ahead.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      emit_install_log(run.app, "mods", "Pobieranie SKSE…", 0);
    }
    run.skse_ahead.wait();
  }
  // The automatic update never waits for the player: it is put off instead.
  auto installed = install_skse_into(run.app, ctx.game, ctx.mo2_mode, run.cancel, !run.background);
  if (!installed && installed.error() == kSkseNeedsPlayer && !run.cancel.stop_requested()) {
    return put_off(std::string(kArchivesDeferred));
  }
  if (!installed) return failed("Instalacja SKSE nie powiodła się: " + installed.error());
  return kGoOn;
}

StepResult profile(Run& run) {
  if (auto finished = finish_profile(run.ctx, *run.stage); !finished) return failed(finished.error());
  return kGoOn;
}

// The downloads this run made, and the launcher's own archives the plan no longer needs.
StepResult clean_up(Run& run) {
  remove_obtained(run.app, run.ctx);
  remove_own_archives(run.app, run.ctx);
  return kGoOn;
}

struct NamedStep {
  std::string_view name;
  StepResult (*body)(Run&);
};

constexpr std::array<NamedStep, 14> kSteps = {{
    {"process check", process_check},
    {"game copy", game_copy},
    {"plan", plan},
    {"versions", versions},
    {"vanilla repair", vanilla_repair},
    {"mo2 preparation", mo2_preparation},
    {"creations and masters", creations_and_masters},
    {"client files", client_files},
    {"verification", verification},
    {"acquisition and staging", acquisition_and_staging},
    {"mesh patches", mesh_patches},
    {"skse", skse},
    {"profile", profile},
    {"clean-up", clean_up},
}};

// Runs the steps in order. Between steps the player's cancel is heard; a step that fails while a
// cancel is pending was cancelled. Each finished step is timed in the log and the report.
std::expected<void, InstallError> run_steps(Run& run, StepTimes& times) {
  const auto cancelled = [] { return InstallError{InstallErrorKind::cancelled, std::string(kRunCancelled)}; };
  for (const auto& step : kSteps) {
    if (run.cancel.stop_requested()) return std::unexpected(cancelled());
    auto end = step.body(run);
    if (!end) {
      if (end.error().kind == InstallErrorKind::failed && run.cancel.stop_requested()) return std::unexpected(cancelled());
      return std::unexpected(std::move(end.error()));
    }
    times.done(step.name);
    if (end->run_complete) break;
  }
  return {};
}

}  // namespace

std::expected<InstallResult, InstallError> run_install(App& app, const InstallOptions& options, std::stop_token cancel,
                                                      InstallClaim* claim) {
  StepTimes times(app.log());
  // The report keeps the steps however the run ends.
  struct Report {
    App& app;
    StepTimes& times;
    ~Report() {
      times.over();
      InstallReport& report = app.service<InstallReport>();
      const std::scoped_lock lock(report.mutex);
      report.steps = times.steps();
    }
  } const report{app, times};
  Run run(app, options, std::move(cancel), claim);
  run.background = options.background_version.has_value();
  if (auto done = run_steps(run, times); !done) {
    if (done.error().kind == InstallErrorKind::deferred) {
      return InstallResult{.success = false, .error = done.error().text, .deferred = run.put_off_is_deferral};
    }
    return std::unexpected(std::move(done.error()));
  }
  const auto mods_total = json_member(run.ctx.plan, "mods").size();
  return InstallResult{.success = true,
                       .up_to_date = run.nothing_to_do || run.ctx.up_to_date,
                       .mods_total = mods_total,
                       .warnings = run.ctx.warnings};
}


}  // namespace morvik
