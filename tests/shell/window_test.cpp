// The real launcher window under Xvfb: the embedded page, the bridge, events and the asset scheme.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "app/dispatcher.hpp"
#include "common/text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/gtk/gtk_folder_picker.hpp"
#include "shell/gtk/launcher_window.hpp"
#include "shell/settings_commands.hpp"
#include "shell/shell_commands.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;

// Runs the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : t(options()) {}
  ~WindowTest() override {
    t.app().workers().wait_idle();
    window.reset();
    pump_until([] { return g_main_context_pending(nullptr) == FALSE; }, std::chrono::seconds(5));
  }

  static test::TestAppOptions options() {
    test::TestAppOptions o;
    o.attach_sink = false;  // the window is the event sink
    return o;
  }

  // Opens the window on `dispatcher` and waits for the page's first paint.
  void open(Dispatcher& dispatcher) {
    WindowOptions o;
    o.on_shown = [this] { shown = true; };
    window = std::make_unique<LauncherWindow>(t.app(), dispatcher, std::move(o));
    t.app().attach_event_sink(window->event_sink());
    window->show();
    ASSERT_TRUE(pump_until([this] { return shown; })) << "the page never painted";
  }

  // Runs an async function body in the page and returns its JSON result.
  json run(const std::string& body) {
    struct Outcome {
      bool done = false;
      json value;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto& out = *static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            out.value = json{{"scriptError", error != nullptr ? error->message : "unknown"}};
            if (error != nullptr) g_error_free(error);
          } else {
            gchar* text = jsc_value_to_json(value, 0);
            out.value = text != nullptr ? json::parse(text, nullptr, false) : json();
            g_free(text);
            g_object_unref(value);
          }
          out.done = true;
        },
        &outcome);
    EXPECT_TRUE(pump_until([&] { return outcome.done; })) << body;
    return outcome.value;
  }

  test::TestApp t;
  std::unique_ptr<LauncherWindow> window;
  bool shown = false;
};

TEST(GpuRendering, TheSwitchDecidesElseARenderNode) {
  test::TempDir dri;
  MapEnvironment env;
  EXPECT_FALSE(gpu_rendering(env, dri.path()));
  EXPECT_FALSE(gpu_rendering(env, dri / "missing"));
  test::write_file(dri / "card0", "");
  EXPECT_FALSE(gpu_rendering(env, dri.path())) << "a display card without a render node draws nothing for us";
  test::write_file(dri / "renderD128", "");
  EXPECT_TRUE(gpu_rendering(env, dri.path()));
  for (const auto& [value, gpu] : std::vector<std::pair<std::string, bool>>{{"0", false}, {"off", false}, {"1", true}}) {
    env.set("MORVIK_WEBVIEW_GPU", value);
    EXPECT_EQ(gpu_rendering(env, value == "1" ? dri / "missing" : dri.path()), gpu) << value;
  }
}

TEST_F(WindowTest, WithoutAGpuThePageIsStillAndItsGlassPreBlurred) {
  t.env().set("MORVIK_WEBVIEW_GPU", "0");
  Dispatcher dispatcher(t.app());
  register_settings_commands(dispatcher);
  open(dispatcher);
  const json page = run(R"(
    await new Promise((resolve) => setTimeout(resolve, 300));
    const glass = getComputedStyle(document.querySelector('.topbar'));
    return {
      render: document.documentElement.dataset.render ?? null,
      videos: document.querySelectorAll('video').length,
      blur: glass.getPropertyValue('backdrop-filter') || glass.getPropertyValue('-webkit-backdrop-filter'),
      glass: glass.backgroundImage.includes('background-blur.jpg'),
    };)");
  EXPECT_EQ(page["render"], "software");
  EXPECT_EQ(page["videos"], 0) << "nothing moves behind the glass";
  EXPECT_EQ(page["blur"], "none");
  EXPECT_EQ(page["glass"], true);
}

// The settings dialog in the real window: built on its first opening, its tabs, and media streams
// on for the microphone test (a camera is never granted).
TEST_F(WindowTest, TheSettingsDialogOpensWithItsTabsAndMicrophoneAccess) {
  Dispatcher dispatcher(t.app());
  register_settings_commands(dispatcher);
  register_shell_commands(dispatcher);
  open(dispatcher);
  const json page = run(R"(
    const before = document.getElementById('settings-dialog').children.length;
    document.getElementById('settings-button').click();
    for (let i = 0; i < 200 && !document.querySelector('#settings-dialog.settings-built[open]'); i++) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    const tabs = [...document.querySelectorAll('.settings-tab')].map((tab) => tab.textContent);
    let camera = 'granted';
    try {
      (await navigator.mediaDevices.getUserMedia({ video: true })).getTracks().forEach((track) => track.stop());
    } catch (error) {
      camera = error.name;
    }
    document.getElementById('settings-close').click();
    return { before, tabs, media: typeof navigator.mediaDevices?.getUserMedia, camera,
             open: document.getElementById('settings-dialog').open };
  )");
  EXPECT_EQ(page["before"], 0) << page.dump();
  EXPECT_EQ(page["tabs"], json::parse(R"(["Opcje instalacji","Ustawienia","Rozwiązywanie problemów"])"));
  EXPECT_EQ(page["media"], "function");
  EXPECT_NE(page["camera"], "granted");
  EXPECT_EQ(page["open"], false);
}

TEST_F(WindowTest, PageCallsCommandsAndReceivesEvents) {
  // The settings and shell commands, plus a stand-in for a long-running install command that
  // reports progress; install_start stays unregistered.
  Dispatcher dispatcher(t.app());
  register_settings_commands(dispatcher);
  register_shell_commands(dispatcher);
  dispatcher.add("install_mo2_only", [](App& app, const json& args) -> CommandResult {
    emit_install_log(app, "mods", "Pobieranie MO2", 0);
    return json{{"success", true}, {"opts", args.at("opts")}};
  });
  open(dispatcher);

  const json page = run(R"(
    const api = window.electronAPI;
    const settings = await api.loadSettings();
    const opened = await api.openExternal('https://example.com/news');
    const events = [];
    api.onInstallProgress((payload) => events.push(payload));
    const install = await api.installMo2Only();
    let rejected = null;
    try { await api.startInstall('auto'); } catch (error) { rejected = error; }
    return {
      title: document.title,
      settingsOk: settings.mo2Enabled === true && settings.multiServer === false,
      opened, events, install, rejected,
    };
  )");
  EXPECT_EQ(page["title"], "Launcher Morvik Kveld");
  EXPECT_EQ(page["settingsOk"], true) << page.dump();
  EXPECT_EQ(page["opened"], nullptr);
  EXPECT_EQ(page["events"], json::parse(R"([{"phase":"mods","file":"Pobieranie MO2","index":0,"total":0,"skipped":false}])"));
  EXPECT_EQ(page["install"], json::parse(R"({"success":true,"opts":{}})"));
  EXPECT_EQ(page["rejected"], "command install_start not found");
  EXPECT_EQ(t.opener().opened(), std::vector<std::string>{"https://example.com/news"});
  EXPECT_EQ(gtk_window_get_title(window->window()), std::string("Morvik Kveld Launcher"));
  EXPECT_FALSE(gtk_window_get_decorated(window->window()));
}

TEST_F(WindowTest, BridgeMethodsSendTheirCommands) {
  // Every command answers with its own name and the arguments it received.
  Dispatcher echo(t.app());
  for (const auto& definition : command_table()) {
    echo.add(definition.name, [name = std::string(definition.name)](App&, const json& args) -> CommandResult {
      return json{{"command", name}, {"args", args}};
    });
  }
  open(echo);

  struct Case {
    std::string call;
    std::string command;
    json args;
  };
  const json none = json::object();
  const json empty_opts = {{"opts", json::object()}};
  const std::vector<Case> cases = {
      {"loadSettings()", "settings_load", none},
      {"saveSettings({skyrimPath: 'D:/Skyrim'})", "settings_save", {{"data", {{"skyrimPath", "D:/Skyrim"}}}}},
      {"openFolder()", "dialog_open_folder", {{"title", nullptr}}},
      {"openFolder('Wybierz folder')", "dialog_open_folder", {{"title", "Wybierz folder"}}},
      {"detectSkyrimPath()", "game_detect_path", none},
      {"checkSkyrimPath('D:/Skyrim')", "game_check_path", {{"dir", "D:/Skyrim"}}},
      {"graphicsLoad()", "graphics_load", none},
      {"graphicsSave({preset: 'high'})", "graphics_save", {{"g", {{"preset", "high"}}}}},
      {"graphicsSaveFov('95')", "graphics_save_fov", {{"v", 95}}},
      {"hotkeysLoad()", "hotkeys_load", none},
      {"hotkeysSave({chat: 'F6'})", "hotkeys_save", {{"h", {{"chat", "F6"}}}}},
      {"gameHotkeysLoad()", "game_hotkeys_load", none},
      {"gameHotkeysSave({Jump: 57})", "game_hotkeys_save", {{"keys", {{"Jump", 57}}}}},
      {"fetchStatus()", "api_status", none},
      {"fetchNews()", "api_news", none},
      {"fetchServerInfo()", "api_serverinfo", none},
      {"fetchModlist()", "api_modlist", none},
      {"discordLogin()", "discord_login", none},
      {"discordLogout()", "discord_logout", none},
      {"checkUpdate()", "app_check_update", none},
      {"installUpdate()", "app_install_update", none},
      {"openExternal('https://discord.gg/x')", "open_external", {{"url", "https://discord.gg/x"}}},
      {"launchSkse()", "launch_skse", none},
      {"cancelLaunchQueue()", "cancel_launch_queue", none},
      {"filesUpdateCheck()", "files_update_check", none},
      {"gameIsRunning()", "game_is_running", none},
      {"startInstall('auto')", "install_start", {{"mode", "auto"}, {"opts", json::object()}}},
      {"startInstall('repair', {force: true})", "install_start", {{"mode", "repair"}, {"opts", {{"force", true}}}}},
      {"cancelInstall()", "install_cancel", none},
      {"installMo2Only()", "install_mo2_only", empty_opts},
      {"installSkse({force: true})", "install_skse", {{"opts", {{"force", true}}}}},
      {"installMasters(null)", "install_masters", empty_opts},
      {"nexusGetUser()", "nexus_get_user", none},
      {"nexusLogout()", "nexus_logout", none},
      {"nexusLogin()", "nexus_login", none},
      {"isolatedStatus()", "game_isolated_status", none},
      {"installStatus()", "install_status", none},
      {"createIsolated('')", "game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}}},
      {"createIsolated('E:/Morvik', {repair: true})", "game_create_isolated",
       {{"baseDir", "E:/Morvik"}, {"opts", {{"repair", true}}}}},
      {"mo2Status()", "mo2_status", none},
      {"mo2Open()", "mo2_open", none},
      {"openFolderOf('logs')", "folder_open", {{"kind", "logs"}}},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    const json answer = run("return await window.electronAPI." + c.call + ";");
    EXPECT_EQ(answer, (json{{"command", c.command}, {"args", c.args}})) << c.call;
    covered.insert(c.command);
  }
  EXPECT_EQ(covered.size(), command_table().size()) << "every command has a bridge method";

  // Listeners are held per event name; off drops a whole channel.
  const json listeners = run(R"(
    const api = window.electronAPI, seen = [];
    api.onIsolatedProgress((line) => seen.push('a:' + line));
    const stop = api.onIsolatedProgress((line) => seen.push('b:' + line));
    api.onLaunchQueue((q) => seen.push(q === null ? 'queue:end' : 'queue:' + q.position));
    window.__morvikNative.emit('isolated:progress', 'one');
    stop();
    window.__morvikNative.emit('isolated:progress', 'two');
    api.removeIsolatedListeners();
    window.__morvikNative.emit('isolated:progress', 'three');
    window.__morvikNative.emit('launch:queue', {position: 3, total: 9});
    window.__morvikNative.emit('launch:queue', null);
    return seen;
  )");
  EXPECT_EQ(listeners, json::parse(R"(["a:one","b:one","a:two","queue:3","queue:end"])"));
}

TEST_F(WindowTest, PageStaysOnItsOwnContent) {
  open(t.dispatcher());
  const json page = run(R"(
    window.inlineRan = false;
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true';
    document.body.appendChild(script);
    const popup = window.open('https://example.com/');
    return { inlineRan: window.inlineRan, popup: popup === null };
  )");
  EXPECT_EQ(page, json::parse(R"({"inlineRan": false, "popup": true})")) << "the content security policy holds";

  run("window.location.href = 'https://example.com/'; return null;");
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_THAT(std::string(webkit_web_view_get_uri(window->web_view())), ::testing::StartsWith("morvik://localhost/index.html"));
  // A web address the page leads to goes to the player's browser (the popup above, opened without a
  // click, was blocked outright); anything else goes nowhere.
  run("window.location.href = 'file:///etc/passwd'; return null;");
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(t.opener().opened(), (std::vector<std::string>{"https://example.com/"}));
}

// Finds the folder chooser the picker opened and answers it like a player would.
GtkDialog* open_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_DIALOG(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST_F(WindowTest, FolderPickerAsksAsAChildOfTheWindow) {
  auto picker = std::make_unique<GtkFolderPicker>();
  open(t.dispatcher());
  picker->set_parent(window->window());
  const auto chosen = t.dir() / "Skyrim Special Edition";
  std::filesystem::create_directories(chosen);

  for (const bool accept : {true, false}) {
    std::optional<std::string> answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      answer = picker->pick_folder("Select Skyrim Installation Folder");
      done = true;
    });
    // A failed assertion below must not destroy a joinable thread (that would end every test).
    const std::unique_ptr<std::thread, void (*)(std::thread*)> guard(&worker, [](std::thread* w) {
      if (w->joinable()) w->detach();
    });
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = open_chooser()) != nullptr; })) << "no folder chooser appeared";
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), "Select Skyrim Installation Folder");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window->window());
    if (accept) {
      // The chooser loads folders in the background: wait until it shows the chosen one.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
      pump_until(
          [&] {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            const bool ready = name != nullptr && chosen == name;
            g_free(name);
            return ready;
          },
          std::chrono::seconds(10));
    }
    gtk_dialog_response(dialog, accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    if (accept) {
      EXPECT_EQ(answer, std::optional<std::string>(chosen.string()));
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
  }
}

TEST_F(WindowTest, NewsImagesLoadOnlyFromTheCache) {
  // A 1 × 1 PNG.
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  const auto cached = t.app().data_dir() / "news-cache" / "a1b2.png";
  const auto outside = t.app().data_dir() / "elsewhere.png";
  test::write_file(cached, png);
  test::write_file(outside, png);
  open(t.dispatcher());

  const auto load = [&](const std::string& address) {
    return run("return await new Promise((resolve) => { const img = new Image();"
               " img.onload = () => resolve('loaded'); img.onerror = () => resolve('refused');"
               " img.src = " + json(address).dump() + "; });");
  };
  EXPECT_EQ(load(t.app().asset_url(cached)), "loaded");
  EXPECT_EQ(load(t.app().asset_url(outside)), "refused");
  EXPECT_EQ(load(t.app().asset_url(cached.parent_path() / ".." / "elsewhere.png")), "refused");
}

}  // namespace
}  // namespace morvik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK keeps per-user state (recent files, dialog settings): give it a home of its own.
  const morvik::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  if (gtk_init_check(&argc, &argv) == FALSE) {
    std::fprintf(stderr, "no display: run these tests under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
