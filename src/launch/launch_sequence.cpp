#include "launch/launch_sequence.hpp"

#include <optional>
#include <string>
#include <vector>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "common/known_game_files.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "game/client_settings.hpp"
#include "game/creations.hpp"
#include "game/game_commands.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "game/process_tests.hpp"
#include "install/plan_source.hpp"
#include "install/client_files.hpp"
#include "install/install_state.hpp"
#include "launch/launch_files.hpp"
#include "launch/queue_admission.hpp"
#include "mo2/creation_club.hpp"
#include "mo2/instance_config.hpp"
#include "mo2/launch_cleanups.hpp"
#include "mo2/mo2_instance.hpp"
#include "mo2/skse.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kAlreadyLaunching = "The game is already launching.";
constexpr std::string_view kMo2Running =
    "Mod Organizer 2 jest już otwarty. Zamknij go, a potem kliknij Graj ponownie.";

Json failed(std::string text) { return Json{{"success", false}, {"error", std::move(text)}}; }

// One launch's view of the world: what the steps decide once and hand on.
struct Launch {
  App& app;
  fs::path game;  // the game folder in use
  bool mo2 = false;
  std::optional<std::string> runtime;
  fs::path base;                  // the installation base folder (the MO2 instance)
  std::optional<Json> server;     // the active server entry
  Json server_info;               // the server's answer, or null when there is none
  std::vector<std::string> load_order;
  std::optional<ClientFileIndex> files;

  [[nodiscard]] bool offline() const { return server_info.is_object() && server_info.value("offlineMode", Json()) == true; }
  ClientFileIndex& index() {
    if (!files) files.emplace(game, mo2, base / "mods");
    return *files;
  }
};

struct LaunchFailure {
  std::string text;
  bool cancelled = false;
};

class HeldPlace;
using Prepared = std::expected<HeldPlace, LaunchFailure>;

LaunchFailure fail(std::string text) { return LaunchFailure{.text = std::move(text)}; }

std::vector<std::string> strings_of(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

AdmissionContext admission_context(App& app) {
  return AdmissionContext{.http = app.api_http(),
                          .base_url = api_base_url(app.env()),
                          .timeout = app.timeouts().request,
                          .queue = app.state().launch_queue,
                          .clock = app.clock(),
                          .log = app.log(),
                          .emit_queue = [&app](const Json& payload) { app.emit("launch:queue", payload); },
                          .stop = app.closing()};
}

// What the launch holds until the game has started: the place the server keeps for the player
// (a queue ticket) and Skyrim.ccc set aside for the session. Whatever ends the launch before the
// start (a failure or an exception) gives both back; only a started game keeps them.
class HeldPlace {
 public:
  explicit HeldPlace(App& app) : m_app(&app) {}
  HeldPlace(HeldPlace&& other) noexcept
      : m_app(other.m_app), m_session(std::move(other.m_session)), m_ticket(std::exchange(other.m_ticket, std::nullopt)),
        m_catalog(std::exchange(other.m_catalog, std::nullopt)) {}
  HeldPlace& operator=(HeldPlace&&) = delete;
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;
  ~HeldPlace() {
    try {
      release();
    } catch (...) {  // a give-back is best effort: the server forgets the place in time anyway
    }
  }

  void hold_ticket(std::string session, std::optional<std::string> ticket) {
    m_session = std::move(session);
    m_ticket = std::move(ticket);
  }
  void hold_catalog(fs::path game, std::string suffix) { m_catalog.emplace(std::move(game), std::move(suffix)); }
  // The game started: the place and the session's catalog are its now.
  void keep() {
    m_ticket.reset();
    m_catalog.reset();
  }
  void release() {
    if (const auto catalog = std::exchange(m_catalog, std::nullopt)) {
      if (auto restored = restore_catalog(catalog->first, catalog->second); !restored) {
        m_app->log().write("[creations] restore Skyrim.ccc: " + restored.error());
      }
    }
    if (const auto ticket = std::exchange(m_ticket, std::nullopt)) {
      auto context = admission_context(*m_app);
      give_back_ticket(context, m_session, *ticket);
    }
  }

 private:
  App* m_app;
  std::string m_session;
  std::optional<std::string> m_ticket;
  std::optional<std::pair<fs::path, std::string>> m_catalog;
};

// The server load-order plugins (base masters left out) that no folder holds.
std::vector<std::string> missing_plugins(Launch& run) {
  std::vector<std::string> missing;
  for (const auto& plugin : run.load_order) {
    if (!is_vanilla_plugin(plugin) && !run.index().found(plugin)) missing.push_back(plugin);
  }
  return missing;
}

std::optional<LaunchFailure> check_stray_dlls(Launch& run) {
  const auto stray = stray_dlls(run.game, strings_of(run.app.settings().get(settings_keys::kRootFiles)),
                                read_install_state(run.game));
  if (stray.empty()) return std::nullopt;
  return fail("Usuń te pliki z folderu Skyrima albo wybierz Mod Organizer 2 w opcjach instalacji: " + join_texts(stray, ", "));
}

// Everything that keeps the game from starting, in the player's words.
std::vector<std::string> readiness_problems(Launch& run) {
  std::vector<std::string> problems;
  std::vector<std::string> client_missing;
  for (const auto file : kClientFiles) {
    if (!run.index().found(file)) client_missing.emplace_back(file);
  }
  if (!client_missing.empty()) {
    problems.push_back("Client files missing (" + join_texts(client_missing, ", ") + "); run Repair Modlist under Troubleshooting first.");
  }
  if (!run.index().in_game(kSkseLoader)) {
    problems.emplace_back("SKSE is not installed (skse64_loader.exe missing); install the modpack first.");
  }
  if (!run.index().in_game("Data/Skyrim.esm") || !run.index().in_game("Data/Update.esm")) {
    problems.emplace_back("Vanilla game files missing (Skyrim.esm/Update.esm); click UPDATE to repair the game copy.");
  }
  if (const auto missing = missing_plugins(run); !missing.empty()) {
    problems.push_back("Required plugins missing (" + join_texts(missing, ", ") + "); install the server modlist first.");
  }
  if (run.mo2 && run.app.settings().get(settings_keys::kModpackState) == "failed") {
    problems.emplace_back(
        "The last modpack install did not finish. Press PLAY (it will show UPDATE) or run Repair Modlist to complete it first.");
  }
  if (run.runtime == kSteam17104Runtime) {
    if (!run.index().found("SKSE/Plugins/EngineFixes.dll")) problems.emplace_back(kEngineFixesMissing);
  } else if (!run.index().in_game("d3dx9_42.dll") && !run.index().in_game("winhttp.dll")) {
    problems.emplace_back(kPreloaderMissing);
  }
  // Any server that is not plainly offline needs the account: without it the client stays on
  // its login menu, and the admission could not be asked for.
  if (run.server && !run.offline()) {
    const Json settings = run.app.settings().snapshot();
    const Json session = settings.value(std::string(settings_keys::kGameSession), Json());
    if (!session.is_string() || session.get_ref<const std::string&>().empty() ||
        !settings.value(std::string(settings_keys::kDiscordUser), Json()).is_object() ||
        settings.value(std::string(settings_keys::kGameProfileId), Json()).is_null()) {
      problems.emplace_back(
          "Discord login required; log in from the launcher topbar before playing, otherwise the in-game auth menu "
          "appears and you stay on the main menu.");
    }
  }
  return problems;
}

// Plugins.txt in each of the game's local data folders, for the game without MO2.
std::optional<LaunchFailure> write_plugins_txt(Launch& run) {
  std::vector<std::string> plugins;
  std::vector<std::string> missing;
  for (const auto& plugin : run.load_order) {
    // The game loads these itself: never plugin lines, never reported missing.
    if (is_vanilla_plugin(plugin)) continue;
    plugins.push_back(plugin);
    if (!run.index().in_game("Data/" + plugin)) missing.push_back(plugin);
  }
  if (!missing.empty()) {
    return fail("Brak wymaganych dodatków: " + join_texts(missing, ", ") + ". Najpierw zainstaluj listę modów serwera.");
  }
  const std::string text = plugins_txt(plugins);
  for (const fs::path& folder : local_game_data_dirs(run.app)) {
    const fs::path file = folder / "Plugins.txt";
    if (read_text_file(file) == text) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A failed write is left to the game, which then loads what the file listed before.
    if (write_file_whole(file, text, FileAccess::keep_existing)) {
      run.app.log().write("[launch] wrote " + path_to_utf8(file) + " (exactly " + std::to_string(plugins.size()) +
                          " server plugins)");
    }
  }
  return std::nullopt;
}

std::optional<LaunchFailure> write_animation_settings(Launch& run) {
  const auto target = run.mo2 ? resolve_for_write(run.base, "overwrite/SKSE/Plugins/OpenAnimationReplacer.ini")
                              : resolve_for_write(run.game, "Data/SKSE/Plugins/OpenAnimationReplacer.ini");
  if (!target) return fail("Nie można zapisać ustawień animacji: the path is not usable");
  const std::string text = open_animation_replacer_ini(read_text_file(*target).value_or(""));
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (auto written = write_file_whole(*target, text, FileAccess::keep_existing); !written) {
    return fail("Nie można zapisać ustawień animacji: " + written.error());
  }
  return std::nullopt;
}

// The play token into the client's auth file. Without it the client stays on its login menu while
// the server keeps the player's place, so a write that fails ends the launch. The token is never
// logged.
std::optional<LaunchFailure> write_play_token(Launch& run, std::string_view token) {
  const auto settings_file = client_settings_file(run.game);
  auto written = settings_file ? write_client_auth(run.app, *settings_file, token)
                               : std::expected<void, std::string>(std::unexpected("the game folder's path is not usable"));
  if (written) return std::nullopt;
  const std::string auth =
      path_to_utf8(client_auth_file(run.game).value_or(run.game / "Data/Platform/PluginsNoLoad/auth-data-no-load.js"));
  run.app.log().write("[launch] could not write the auth file " + auth + ": " + written.error());
  return fail("Nie udało się zapisać pliku sesji gry (" + auth + "): " + written.error() +
              ". Sprawdź uprawnienia do folderu gry i kliknij Graj ponownie.");
}

// The launch check, and the wait in the server's queue when it is full.
Prepared admit_player(Launch& run) {
  const Json settings = run.app.settings().snapshot();
  const Json session = settings.value(std::string(settings_keys::kGameSession), Json());
  if (!session.is_string() || session.get_ref<const std::string&>().empty() || !run.server || run.offline()) {
    return HeldPlace(run.app);
  }
  const Json files_version = settings.value(std::string(settings_keys::kFilesVersion), Json());
  Json plugins = Json::array();
  for (const auto& plugin : run.load_order) plugins.push_back(plugin);
  const Json server_id = run.server->value("id", Json());
  const Json body{{"filesVersion", files_version.is_string() ? files_version : Json("")},
                  {"plugins", std::move(plugins)},
                  {"server", server_id},
                  {"runtime", run.runtime ? Json(*run.runtime) : Json()},
                  {"queueV1", true}};
  auto context = admission_context(run.app);
  auto result = admit(context, session.get<std::string>(), body);
  if (!result) return std::unexpected(LaunchFailure{.text = result.error().message, .cancelled = result.error().cancelled});
  HeldPlace held(run.app);
  held.hold_ticket(session.get<std::string>(), result->ticket);
  // The wait may have been long: the account or the server chosen may have changed meanwhile.
  const auto now_server = run.app.settings().active_server();
  const Json now_id = now_server && now_server->is_object() ? now_server->value("id", Json()) : Json();
  if (now_id != server_id || run.app.settings().get(settings_keys::kGameSession) != session) {
    return std::unexpected(fail("Konto lub serwer zmieniły się podczas oczekiwania. Kliknij Graj ponownie."));
  }
  run.app.log().write("[launch] launch-check passed");
  // A failure from here on gives the place back as well (the held place's end).
  if (auto failure = write_play_token(run, result->play_token)) return std::unexpected(*failure);
  return held;
}

// Everything between the guards and the start: the checks, the files, the admission.
Prepared prepare(Launch& run) {
  App& app = run.app;
  for (const char* folder : {"Data/Platform/PluginsDev", "Data/Platform/PluginsNoLoad"}) {
    std::error_code ec;
    if (const auto path = resolve_for_write(run.game, folder)) fs::create_directories(*path, ec);  // best effort
  }
  // The 1.6 builds are checked against the digests the server's install manifest publishes; in a
  // launcher that has not read it yet (a launch without an install first), it is read now.
  if (!run.runtime && !app.state().game_exe_digests.published()) (void)fetch_plan(app, run.runtime, app.closing());
  const ClientOffered offered = run.runtime ? client_offered(app, *run.runtime) : ClientOffered::no;
  if (auto checked = check_game_dir(run.game, offered, app.state().game_exe_digests, app.state().file_digests); !checked) {
    return std::unexpected(fail(checked.error()));
  }
  const auto table = skse_table(app);
  if (!table) return std::unexpected(fail(table.error()));
  if (auto problem = skse_check(run.game, *table)) {
    if (problem->ends_with('.')) problem->pop_back();  // some texts end in a full stop of their own
    return std::unexpected(fail(*problem + ". Zaktualizuj pliki gry w launcherze."));
  }
  if (!run.mo2) {
    if (auto stray = check_stray_dlls(run)) return std::unexpected(*stray);
  }
  if (!run.runtime) quarantine_content_catalog(app);
  if (run.server) {
    const auto reply = json_get(app.api_http(), api_url(app.env(), "/api/serverinfo") + server_query(app.settings()), {},
                                app.timeouts().request, app.closing());
    if (reply && reply->is_object()) run.server_info = *reply;
    run.load_order = server_plugins(run.server_info, app.log());
  }
  if (run.runtime == kSteam17104Runtime && run.server && run.load_order.empty()) {
    return std::unexpected(fail("Nie udało się pobrać kolejności pluginów Kveld. Spróbuj ponownie za chwilę."));
  }
  if (run.game == path_from_utf8(app.settings().get_string(settings_keys::kSkyrimPath))) {
    if (run.runtime == kSteam17104Runtime) {
      if (auto restored = restore_parked_creations(run.game); !restored) {
        return std::unexpected(fail("Nie udało się przywrócić plików Creations: " + restored.error()));
      }
    } else if (!run.load_order.empty()) {
      quarantine_creation_club(run.game, run.load_order, strings_of(app.settings().get(settings_keys::kCreationFiles)),
                               app.log());
    }
  }
  if (const auto problems = readiness_problems(run); !problems.empty()) {
    std::string text = "Gra nie jest gotowa do uruchomienia:";
    for (const auto& problem : problems) text += "\n• " + problem;
    return std::unexpected(fail(text));
  }
  if (run.server) {
    if (auto written = write_client_settings(app, run.game, *run.server, run.server_info); !written) {
      return std::unexpected(fail(written.error()));
    }
    app.log().write("[launch] client settings written");
  }
  write_controlmap_override(app, run.game);
  using PluginList = std::optional<std::vector<std::string>>;
  if (run.mo2) {
    configure_instance(run.base, run.game, detect_game_store(run.game),
                       run.load_order.empty() ? PluginList() : PluginList(run.load_order), app.log());
  }
  if (run.load_order.empty()) {
    app.log().write("[launch] server load order unavailable - leaving plugins.txt untouched");
  } else if (run.mo2) {
    if (const auto missing = missing_plugins(run); !missing.empty()) {
      return std::unexpected(
          fail("Brak wymaganych dodatków: " + join_texts(missing, ", ") + ". Najpierw wybierz Napraw listę modów w ustawieniach."));
    }
  } else if (auto failure = write_plugins_txt(run)) {
    return std::unexpected(*failure);
  }
  if (run.mo2) {
    clean_overwrite(run.base, app.log());
    disable_unmanaged_mods(run.base, app.log());
    remove_shadowing_client_files(run.base, app.log());
  }
  if (auto failure = write_animation_settings(run)) return std::unexpected(*failure);
  return admit_player(run);
}

// Starts the game through SKSE; the error is the player's text.
std::expected<void, std::string> start_game(Launch& run) {
  App& app = run.app;
  if (!run.mo2) {
    const auto loader = resolve_existing(run.game, kSkseLoader).value_or(run.game / kSkseLoader);
    const auto start = exe_invocation(app.env(), loader, {});
    app.log().write("[launch] starting " + path_to_utf8(loader));
    return start_detached(start.program, start.args, run.game);
  }
  if (!mo2_installed(run.base)) {
    return std::unexpected("MO2 nie jest zainstalowany. Wybierz Zainstaluj MO2 w sekcji Rozwiązywanie problemów.");
  }
  if (!has_skse_executable(run.base)) {
    configure_instance(run.base, run.game, detect_game_store(run.game), std::nullopt, app.log());
    if (!has_skse_executable(run.base)) {
      return std::unexpected("Brak skrótu SKSE w ModOrganizer.ini. Wybierz Napraw listę modów.");
    }
  }
  const auto start = exe_invocation(app.env(), run.base / "ModOrganizer.exe",
                                    {"-p", std::string(kMo2Profile), "moshortcut://:SKSE"});
  app.log().write("[launch] starting MO2 with the SKSE shortcut in " + path_to_utf8(run.base));
  return start_detached(start.program, start.args, run.base);
}

Json run_launch(App& app) {
  const auto began = app.clock().steady_now();
  Launch run{.app = app};
  if (process_running(app, kGameImage) || process_running(app, kSkseLoaderImage)) {
    app.state().last_launch_steady_ms.store(AppState::kNoLaunch);
    return failed("Skyrim jest już uruchomiony.");
  }
  if (started_recently(app)) return failed("Skyrim nadal się uruchamia. Poczekaj chwilę na MO2.");
  run.game = active_game_dir(app);
  if (run.game.empty()) return failed("Nie ustawiono folderu Skyrima.");
  run.mo2 = app.settings().get(settings_keys::kMo2Enabled) == true;
  run.base = path_from_utf8(install_base_dir(app));
  if (run.mo2 && !mo2_installed(run.base)) {
    return failed("MO2 nie jest skonfigurowany. Wybierz Zainstaluj MO2 w sekcji Rozwiązywanie problemów.");
  }
  // The shortcut start would go to the MO2 already open, which has not read the fresh profile.
  if (run.mo2 && process_running(app, kModOrganizerImage)) return failed(std::string(kMo2Running));
  run.runtime = detect_runtime(run.game);
  run.server = app.settings().active_server();
  if (run.server && !run.server->is_object()) run.server.reset();

  auto prepared = prepare(run);
  if (!prepared) {
    if (prepared.error().cancelled) {
      return Json{{"success", false}, {"cancelled", true}, {"error", prepared.error().text}};
    }
    return failed(prepared.error().text);
  }
  // From here on the server may hold a place for the player: every way out but a started game
  // gives it back and puts the player's Creation list back (the held place's end does both).
  HeldPlace& held = *prepared;
  if (run.runtime == kSteam17104Runtime && run.server) {
    auto session = begin_catalog_session(run.game);
    if (!session) return failed("Nie udało się przygotować Skyrim.ccc: " + session.error());
    if (*session) held.hold_catalog(run.game, **session);
  }
  if (auto started = start_game(run); !started) {
    app.log().write("[launch] the game did not start: " + started.error());
    held.release();
    return failed(started.error());
  }
  held.keep();
  remember_game_start(app);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().steady_now() - began);
  app.log().write("[launch] game started after " + std::to_string(took.count()) + " ms");
  return Json{{"success", true}};
}

}  // namespace

Json launch_skse(App& app) {
  auto claimed = app.state().launch_in_progress.try_claim();
  if (!claimed) return failed(std::string(kAlreadyLaunching));
  app.state().launch_queue.reset();
  Json answer;
  try {
    answer = run_launch(app);
  } catch (const std::exception& error) {
    app.log().write(std::string("[launch] failed: ") + error.what());
    answer = failed(std::string("Nie udało się uruchomić gry: ") + error.what());
  }
  // A queue left behind by this launch must not take a cancel meant for no launch at all.
  app.state().launch_queue.reset();
  return answer;
}

}  // namespace morvik
