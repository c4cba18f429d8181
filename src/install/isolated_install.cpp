#include "install/isolated_install.hpp"

#include <future>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_view.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "game/clean_masters.hpp"
#include "game/game_commands.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "game/game_profile.hpp"
#include "game/isolated_copy.hpp"
#include "install/archive_acquisition.hpp"
#include "install/plan_source.hpp"
#include "mo2/instance_config.hpp"
#include "mo2/mo2_commands.hpp"
#include "mo2/nxm_handler.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An older copy of another build lives in `copy`: its SkyrimSE.exe has no runtime key.
bool holds_other_build(const fs::path& copy) {
  std::error_code ec;
  return fs::is_regular_file(copy / kGameExe, ec) && !detect_runtime(copy);
}

void remove_quietly(const fs::path& copy, std::string_view relative) {
  if (const auto found = resolve_existing(copy, relative)) {
    std::error_code ignored;  // best effort: the copy that follows overwrites what stays
    fs::remove(*found, ignored);
  }
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool lists_skyrim_esm(const std::vector<std::string>& files) {
  return std::ranges::any_of(files, [](const std::string& path) { return ascii_lower(path) == "data/skyrim.esm"; });
}

// Whether the instance has no mod installed yet (its first install follows).
bool no_mods_yet(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base / "mods", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) return false;
  }
  return true;
}

constexpr std::string_view kNoSkyrimEsm = "Skyrim.esm not found in Data - is the Skyrim path correct?";

}  // namespace

fs::path isolated_copy_base(App& app, const std::optional<std::string>& requested) {
  const std::string_view asked = requested ? trim_blanks(*requested) : std::string_view();
  fs::path base = path_from_utf8(asked.empty() ? install_base_dir(app) : std::string(asked)).lexically_normal();
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // "…/MorvikRP/"
  if (ascii_lower(path_to_utf8(base.filename())) != "morvikrp" && !is_instance_folder(base)) base /= "MorvikRP";
  return base;
}

std::expected<fs::path, std::string> create_isolated_copy(App& app, const std::optional<std::string>& requested,
                                                          bool force,
                                                          const std::function<void(const std::string&)>& progress,
                                                          std::stop_token stop) {
  SettingsStore& settings = app.settings();
  Log& log = app.log();
  const fs::path source = SettingsView(settings).skyrim_path();
  const auto runtime = detect_runtime(source);
  const ClientOffered offered = runtime ? client_offered(app, *runtime) : ClientOffered::no;

  // The 1.6 builds are judged by the server's list of accepted executables. Until a manifest has
  // published it in this session only the built-in pair counts, which would refuse a build the
  // server accepts: ask for the plan first (the same request force makes below).
  std::optional<nlohmann::ordered_json> plan;
  if (!runtime && !app.state().game_exe_digests.published()) {
    if (auto fetched = fetch_plan(app, runtime, stop)) plan = std::move(*fetched);
  }
  if (auto checked = check_game_dir(source, offered, app.state().game_exe_digests, app.state().file_digests);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (!find_game_ini(app)) return std::unexpected("You must run vanilla skyrim at least once.");

  fs::path base = isolated_copy_base(app, requested);
  if (!base.is_absolute()) return std::unexpected("Podaj pełną ścieżkę folderu instalacji (zaczynającą się od /).");
  if (runtime && holds_other_build(base / "skyrim")) base /= kSteam17104Runtime;
  const fs::path copy = base / "skyrim";
  if (runtime && holds_other_build(copy)) {
    return std::unexpected("Docelowy folder Skyrim ma inną wersję gry. Wybierz pusty folder dla Steam 1.7.104.");
  }
  if (paths_overlap(source, copy) || paths_overlap(source, base)) {
    return std::unexpected(
        "Choose an install location OUTSIDE your Skyrim folder. Portable install is for compatibility. If you lack the "
        "diskspace, turn off portable install.");
  }

  // From here on the base folder is saved; a failure puts the previous one back, unless the page
  // has chosen another meanwhile.
  const Json saved_base = path_to_utf8(base);
  Json previous_base;
  settings.update([&](Json& doc) {
    const auto current = doc.find(settings_keys::kBaseDirPath);
    previous_base = current == doc.end() ? Json() : *current;
    doc[settings_keys::kBaseDirPath] = saved_base;
  });
  ArchivePrefetch& prefetch = app.service<ArchivePrefetch>();
  const auto fail = [&](std::string message) -> std::expected<fs::path, std::string> {
    prefetch.stop();  // no install follows
    settings.update([&](Json& doc) {
      const auto current = doc.find(settings_keys::kBaseDirPath);
      if (current == doc.end() || *current != saved_base) return;
      if (previous_base.is_null()) {
        doc.erase(current);
      } else {
        *current = previous_base;
      }
    });
    return std::unexpected(std::move(message));
  };

  std::error_code ec;
  fs::create_directories(base, ec);  // a failure shows in the steps that follow
  if (!present(base / kInstanceMarker)) {
    (void)write_file_atomic(base / kInstanceMarker, base / (std::string(kInstanceMarker) + ".tmp"), "",
                            FileAccess::standard);  // best effort: it only tells later runs the folder is ours
  }

  progress("Installing Mod Organizer 2…");
  const auto setup = mo2_setup(app, base, progress, stop);
  if (!setup) return fail(setup.error());
  if (auto mo2 = ensure_mo2(*setup); !mo2) return fail(mo2.error());

  const auto& disk = app.service<DiskSpace>();
  VanillaCopy job{
      .source = source, .copy = copy, .files = {}, .progress = progress, .free_space = disk.free, .stop = stop};
  const bool reuse = !force && present(copy / kCopyCompleteMarker);
  // A first install downloads every archive of the pack: those with a plain link come while the
  // game is copied.
  if (!reuse && no_mods_yet(base)) prefetch.start(app, plan, runtime);
  const std::stop_callback stop_prefetch(stop, [&prefetch] { prefetch.stop(); });
  if (!reuse) {
    job.files = vanilla_files(source);
    if (!lists_skyrim_esm(job.files)) return fail(std::string(kNoSkyrimEsm));
  }

  std::optional<nlohmann::ordered_json> force_plan;
  if (force) {
    // Nothing of the old copy goes before the new one is known to be possible: a source without
    // its masters or a disk without room keeps the copy the player has.
    if (auto folders = check_copy_folders(copy, job.files); !folders) return fail(folders.error());
    if (auto fits = check_copy_space(job); !fits) return fail(fits.error());
    job.space_checked = true;  // what the removal frees may show only later (btrfs, XFS)
    progress("Removing the old vanilla game files…");
    fs::remove(copy / kCopyCompleteMarker, ec);  // best effort, as every removal here
    // The copy's own vanilla files go too: after skyrimPath moved to another store's game, the old
    // store's files (Galaxy64.dll…) would otherwise stay and make the copy look like that store's.
    const std::vector<std::string> old_files = vanilla_files(copy);  // never through a link, as for any source
    for (const std::string& path : job.files) remove_quietly(copy, path);
    for (const std::string& path : old_files) remove_quietly(copy, path);
    if (!plan) {
      if (auto fetched = fetch_plan(app, runtime, stop)) plan = std::move(*fetched);
    }
    force_plan = plan;
    if (force_plan) {
      progress("Removing the Creation Club files…");
      fs::remove(copy / "creations-complete.json", ec);
      const auto creations = force_plan->find("creations");
      const auto files = creations != force_plan->end() && creations->is_object()
                             ? creations->value("files", nlohmann::ordered_json())
                             : nlohmann::ordered_json();
      for (const auto& file : files.is_array() ? files : nlohmann::ordered_json::array()) {
        if (!file.is_object() || !file.contains("to") || !file["to"].is_string()) continue;
        const std::string& to = file["to"].get_ref<const std::string&>();
        if (!safe_join(copy, to)) {
          log.write("[isolated] skipped an unsafe Creation path: " + printable(to));
          continue;
        }
        remove_quietly(copy, to);
      }
    }
  }

  // The marker is written once the masters are patched and the instance is set up. It is not made
  // to wait for the bytes to reach the disk (a whole flush of the copy): a copy cut short by a crash
  // has files shorter than their source, and the install's vanilla check finds and copies them.
  bool copied_now = false;
  if (reuse) {
    log.write("[isolated] reusing existing game copy at " + path_to_utf8(copy));
  } else {
    fs::remove(copy / kCopyCompleteMarker, ec);  // an interrupted copy is never taken for a complete one
    if (auto copied = copy_vanilla_files(job); !copied) return fail(copied.error());
    copied_now = true;
    if (const auto ccc = resolve_for_write(copy, "Skyrim.ccc")) {
      (void)write_file_atomic(*ccc, copy / "Skyrim.ccc.tmp", "", FileAccess::standard);  // best effort
    }
  }
  // With the copy in place, the nxm link registration (a desktop entry and xdg-mime) is done while
  // the masters are patched.
  auto registering = std::async(std::launch::async, [base, &app] {
    try {
      register_nxm_handler(base, app.env(), app.log());
    } catch (const std::exception& error) {
      app.log().write(std::string("[mo2] nxm handler registration failed: ") + error.what());
    }
  });
  const auto mark_complete = [&]() -> std::expected<void, std::string> {
    if (!copied_now) return {};
    const std::string marker = Json{{"files", job.files.size()}}.dump();
    if (auto written = write_file_atomic(copy / kCopyCompleteMarker, copy / (std::string(kCopyCompleteMarker) + ".tmp"),
                                         marker, FileAccess::standard);
        !written) {
      return std::unexpected("Nie udało się zapisać potwierdzenia skopiowania gry: " + written.error());
    }
    log.write("[isolated] copied " + std::to_string(job.files.size()) + " vanilla file(s) to " + path_to_utf8(copy));
    return {};
  };

  if (force_plan) {
    if (const std::size_t removed = remove_stray_files(app, copy, *force_plan); removed > 0) {
      progress("Removed " + std::to_string(removed) + " stray file(s) from the game copy");
    }
  }

  progress("Cleaning the Skyrim masters…");
  if (const auto table = master_table(app); !table) {
    log.write("[isolated] " + table.error());
  } else if (const auto cleaned =
                 clean_masters(app, copy, *table, {.strict = false, .use_source = false, .stop = stop});
             !cleaned) {
    log.write("[isolated] " + cleaned.error());
  } else if (cleaned->note) {
    log.write("[isolated] " + *cleaned->note);
  }
  configure_instance(base, copy, detect_game_store(copy), server_load_order(app), log);
  registering.wait();
  seed_profile_inis(app, source);
  if (auto marked = mark_complete(); !marked) return fail(marked.error());
  // The copy is complete and kept for the next attempt, but a cancel pressed meanwhile (during the
  // masters, say) is answered as one.
  if (stop.stop_requested()) return fail("Kopiowanie gry przerwane.");
  settings.set(std::string(settings_keys::kIsolatedGame), true);
  log.write("[isolated] MorvikRP install ready at " + path_to_utf8(base));
  return base;
}

}  // namespace morvik
