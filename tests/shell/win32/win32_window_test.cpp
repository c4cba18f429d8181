// The Windows launcher window under Wine: the real Win32 window and the real loader, with the
// suite's stand-in WebView2 runtime in place of Microsoft's (which Wine cannot run). The stand-in
// is found the way a fixed-version runtime is, and the tests act through it as the page would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <set>
#include <functional>
#include <thread>

#include "app/dispatcher.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "platform/win32/win32_text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/page_assets.hpp"
#include "shell/win32/launcher_window.hpp"
#include "shell/win32/webview2_abi.hpp"
#include "shell/win32/ui_thread.hpp"
#include "shell/win32/webview2_loader.hpp"
#include "shell/win32/win32_folder_picker.hpp"
#include "support/standin_webview2/standin_driver.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kPage = "morvik://localhost/index.html";

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;  // the window ended; the test goes on
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

std::string take(char* text) {
  std::string copy = text == nullptr ? "" : text;
  CoTaskMemFree(text);
  return copy;
}

// The posted WM_NCLBUTTONDOWN a drag or an edge press hands to the window, as the thread's queue
// delivers it. It is taken out of the queue here: with no mouse button really held, the system's
// move loop would wait for a release that never comes.
std::vector<WPARAM>* g_frame_presses = nullptr;
LRESULT CALLBACK watch_messages(int code, WPARAM wparam, LPARAM lparam) {
  auto* message = reinterpret_cast<MSG*>(lparam);
  if (code == HC_ACTION && wparam == PM_REMOVE && g_frame_presses != nullptr && message->message == WM_NCLBUTTONDOWN) {
    g_frame_presses->push_back(message->wParam);
    message->message = WM_NULL;
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

class Win32WindowTest : public ::testing::Test {
 protected:
  Win32WindowTest() : t(options()) {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    t.env().set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", win32::narrow(std::filesystem::path(MORVIK_STANDIN_RUNTIME_DIR).wstring()));
  }
  ~Win32WindowTest() override {
    t.app().workers().wait_idle();
    window.reset();
    pump_for(std::chrono::milliseconds(50));
  }

  static test::TestAppOptions options() {
    test::TestAppOptions o;
    o.attach_sink = false;  // the window is the event sink
    return o;
  }

  // Opens the window and waits until the stand-in has a navigated web view.
  void open() {
    Win32WindowOptions o;
    o.on_no_web_view = [this](const std::string& text) { no_web_view = text; };
    window = std::make_unique<Win32LauncherWindow>(t.app(), t.dispatcher(), std::move(o));
    t.app().attach_event_sink(window->event_sink());
    window->show();
    ASSERT_TRUE(driver.load(GetModuleHandleW(L"EmbeddedBrowserWebView.dll"))) << "the stand-in runtime was not loaded";
    ASSERT_TRUE(pump_until([this] { return driver.ready() == 1; })) << "the web view never navigated";
  }

  json state() { return json::parse(take(driver.state())); }

  // What the window posted to the page since the last look.
  std::vector<json> posted() {
    const auto all = state()["posted"];
    std::vector<json> fresh;
    for (std::size_t i = m_seen; i < all.size(); ++i) fresh.push_back(json::parse(all[i].get<std::string>()));
    m_seen = all.size();
    return fresh;
  }

  // Posts `message` as the page at `source` would and waits for the answer to call `id`.
  std::optional<json> call(const std::string& source, const json& message, std::chrono::milliseconds limit) {
    driver.post_message(source.c_str(), message.dump().c_str());
    std::optional<json> answer;
    pump_until(
        [&] {
          for (auto& m : posted()) {
            if (m["kind"] == "settle" && m["id"] == message["id"]) answer = m;
          }
          return answer.has_value();
        },
        limit);
    return answer;
  }

  json request(const std::string& uri) { return json::parse(take(driver.request(uri.c_str()))); }

  test::TestApp t;
  std::unique_ptr<Win32LauncherWindow> window;
  StandinDriver driver;
  std::optional<std::string> no_web_view;

 private:
  std::size_t m_seen = 0;
};

TEST_F(Win32WindowTest, OpensAtItsSizeKeepsItsMinimumAndStartsTheRuntimeAsTheLauncherNeedsIt) {
  open();
  HWND hwnd = window->window();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  RECT client{};
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right - client.left, 1280);
  EXPECT_EQ(client.bottom - client.top, 720);
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  EXPECT_EQ(frame.right - frame.left, 1280) << "no frame around the page";

  auto s = state();
  EXPECT_EQ(s["parentWindow"].get<std::uint64_t>(), reinterpret_cast<std::uintptr_t>(hwnd));
  EXPECT_EQ(s["bounds"], (json{{"left", 0}, {"top", 0}, {"right", 1280}, {"bottom", 720}}));
  EXPECT_EQ(s["visible"], true);
  EXPECT_EQ(s["navigations"], json::array({kPage}));
  EXPECT_EQ(s["runtimeType"], 1) << "a folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER is a fixed-version runtime";
  EXPECT_EQ(std::filesystem::path(win32::widen(s["userDataFolder"].get<std::string>())),
            std::filesystem::path(win32::widen(*t.env().get("LOCALAPPDATA"))) / L"Morvik Launcher" / L"WebView2");
  EXPECT_THAT(s["additionalBrowserArguments"].get<std::string>(), HasSubstr("--autoplay-policy=no-user-gesture-required"));
  EXPECT_EQ(s["schemes"], (json::array({
                              {{"name", "morvik"}, {"treatAsSecure", true}, {"hasAuthorityComponent", true},
                               {"allowedOrigins", {"morvik://localhost"}}},
                              {{"name", "asset"}, {"treatAsSecure", true}, {"hasAuthorityComponent", true},
                               {"allowedOrigins", {"morvik://localhost"}}},
                          })));
  EXPECT_THAT(s["filters"], Contains(json{{"uri", "morvik://*"}, {"context", 0}}));
  EXPECT_THAT(s["filters"], Contains(json{{"uri", "asset://*"}, {"context", 0}}));
  // A release build: no browser around the page.
  const auto& settings = s["settings"];
  for (const char* off : {"AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsZoomControlEnabled",
                          "AreBrowserAcceleratorKeysEnabled", "AreHostObjectsAllowed", "IsStatusBarEnabled"}) {
    EXPECT_EQ(settings[off], false) << off;
  }
  EXPECT_EQ(settings["IsWebMessageEnabled"], true);

  // Smaller than its minimum it will not go; the web view follows every size.
  SetWindowPos(hwnd, nullptr, 0, 0, 800, 500, SWP_NOMOVE | SWP_NOZORDER);
  pump_for(std::chrono::milliseconds(100));
  GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, 1024);
  EXPECT_EQ(client.bottom, 600);
  EXPECT_EQ(state()["bounds"], (json{{"left", 0}, {"top", 0}, {"right", 1024}, {"bottom", 600}}));
  SetWindowPos(hwnd, nullptr, 0, 0, 1100, 650, SWP_NOMOVE | SWP_NOZORDER);
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(state()["bounds"], (json{{"left", 0}, {"top", 0}, {"right", 1100}, {"bottom", 650}}));
}

TEST_F(Win32WindowTest, ThePagesTitleBarMinimizesMaximizesDragsResizesAndCloses) {
  open();
  HWND hwnd = window->window();
  const auto op = [&](json message) {
    message["kind"] = "window";
    driver.post_message(kPage, message.dump().c_str());
    pump_for(std::chrono::milliseconds(150));
  };
  std::vector<WPARAM> presses;
  g_frame_presses = &presses;
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, watch_messages, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);

  op({{"op", "toggle-maximize"}});
  EXPECT_TRUE(IsZoomed(hwnd));
  op({{"op", "resize"}, {"edge", "se"}});  // a maximized window has no edges to pull
  op({{"op", "toggle-maximize"}});
  EXPECT_FALSE(IsZoomed(hwnd));
  op({{"op", "drag"}});
  op({{"op", "resize"}, {"edge", "nw"}});
  op({{"op", "resize"}, {"edge", "e"}});
  op({{"op", "resize"}, {"edge", "middle"}});  // not an edge: nothing
  UnhookWindowsHookEx(hook);
  g_frame_presses = nullptr;
  EXPECT_EQ(presses, (std::vector<WPARAM>{HTCAPTION, HTTOPLEFT, HTRIGHT}));

  op({{"op", "minimize"}});
  EXPECT_TRUE(IsIconic(hwnd));
  ShowWindow(hwnd, SW_RESTORE);
  op({{"op", "close"}});
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(state()["closed"], true) << "the web view is closed with the window";
}

TEST_F(Win32WindowTest, EveryPackedPageFileArrivesByteForByteWithItsTypeAndPolicy) {
  open();
  for (const auto& packed : packed_page_assets()) {
    const auto expected = find_page_asset(packed.path);
    ASSERT_TRUE(expected);
    const auto answer = request("morvik://localhost" + std::string(packed.path));
    ASSERT_EQ(answer["answered"], true) << packed.path;
    EXPECT_EQ(answer["status"], 200) << packed.path;
    const auto body = base64_decode(answer["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected->bytes) << packed.path;
    const auto headers = answer["headers"].get<std::string>();
    EXPECT_THAT(headers, HasSubstr("Content-Type: " + std::string(expected->content_type))) << packed.path;
    EXPECT_THAT(headers, HasSubstr("Content-Security-Policy: " + std::string(kContentSecurityPolicy)));
  }
  const auto start = request("morvik://localhost/");
  EXPECT_EQ(start["status"], 200);
  EXPECT_EQ(*base64_decode(start["body"].get<std::string>()), find_page_asset("/index.html")->bytes);
  EXPECT_EQ(request("morvik://localhost/no-such-file.js")["status"], 404);

  // Cached news images come from the news cache and nowhere else.
  const auto cache = t.app().data_dir() / "news-cache";
  std::filesystem::create_directories(cache);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::ofstream(cache / "a.png", std::ios::binary) << png;
  std::ofstream(t.dir() / "secret.png", std::ios::binary) << png;
  const auto asset_url = [](const std::filesystem::path& file) {
    return std::string(kAssetPrefix) + percent_encode_component(win32::narrow(file.wstring()));
  };
  const auto image = request(asset_url(cache / "a.png"));
  EXPECT_EQ(image["status"], 200);
  EXPECT_EQ(*base64_decode(image["body"].get<std::string>()), png);
  EXPECT_THAT(image["headers"].get<std::string>(), HasSubstr("Content-Type: image/png"));
  EXPECT_EQ(request(asset_url(t.dir() / "secret.png"))["status"], 403);
  EXPECT_EQ(request(asset_url(cache / ".." / "secret.png"))["status"], 403);
}

TEST_F(Win32WindowTest, PageCommandsAreAnsweredAndEventsReachThePage) {
  open();
  const auto answer = call(kPage, {{"kind", "invoke"}, {"id", 7}, {"command", "settings_load"}, {"args", json::object()}},
                           std::chrono::seconds(20));
  ASSERT_TRUE(answer) << "settings_load was never answered";
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_TRUE((*answer)["value"].is_object());
  EXPECT_TRUE((*answer)["value"].contains("servers"));

  const auto refused = call(kPage, {{"kind", "invoke"}, {"id", 8}, {"command", "no_such_command"}}, std::chrono::seconds(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);

  // From a worker thread, as a running install reports.
  std::thread([this] { t.app().emit(kEventInstallProgress, json{{"phase", "mods"}, {"file", "Zażółć"}, {"index", 3}}); })
      .join();
  std::optional<json> event;
  pump_until([&] {
    for (auto& m : posted()) {
      if (m["kind"] == "event") event = m;
    }
    return event.has_value();
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json{{"kind", "event"},
                          {"event", "install:progress"},
                          {"payload", {{"phase", "mods"}, {"file", "Zażółć"}, {"index", 3}}}}));
}

TEST_F(Win32WindowTest, MessagesFromAnyOtherPageOrFrameAreIgnored) {
  open();
  const json invoke = {{"kind", "invoke"}, {"command", "settings_load"}, {"args", json::object()}};
  const std::string strangers[] = {"https://evil.example/", "morvik://localhost.evil/index.html", "about:blank",
                                   "https://www.youtube.com/embed/frame", "file:///C:/index.html", ""};
  int id = 100;
  for (const auto& source : strangers) {
    auto message = invoke;
    message["id"] = ++id;
    EXPECT_FALSE(call(source, message, std::chrono::milliseconds(300))) << "answered a message from '" << source << "'";
  }
  // The same message from the page itself is answered, and nothing else is sent to the page.
  auto own = invoke;
  own["id"] = 1;
  EXPECT_TRUE(call(kPage, own, std::chrono::seconds(20)));
  const auto closing = json{{"kind", "window"}, {"op", "close"}};
  driver.post_message("https://evil.example/", closing.dump().c_str());
  pump_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(IsWindow(window->window())) << "a stranger closed the window";
}

TEST_F(Win32WindowTest, NavigationAwayIsCancelledAndOnlyWebAddressesReachTheBrowser) {
  open();
  struct Case {
    const char* uri;
    bool cancelled;
    bool opened;
  };
  const Case cases[] = {
      {"morvik://localhost/index.html", false, false},
      {"https://morvik.example/forum", true, true},
      {"http://example.com/", true, true},
      {"file:///C:/Windows/System32/calc.exe", true, false},
      {"javascript:alert(1)", true, false},
      {"data:text/html,hi", true, false},
      {"morvik://localhost.evil/", true, false},
      {"HTTPS://EXAMPLE.COM/", true, false},
  };
  for (const auto& c : cases) {
    const auto before = t.opener().opened().size();
    EXPECT_EQ(driver.navigate(c.uri, 1), c.cancelled ? 1 : 0) << c.uri;
    const auto opened = t.opener().opened();
    EXPECT_EQ(opened.size() - before, c.opened ? 1u : 0u) << c.uri;
    if (c.opened) {
      EXPECT_EQ(opened.back(), c.uri);
    }
  }
  // New windows never open; a web address goes to the browser instead.
  for (const auto& c : cases) {
    const auto before = t.opener().opened().size();
    EXPECT_EQ(driver.new_window(c.uri), 1) << c.uri;
    EXPECT_EQ(t.opener().opened().size() - before, c.opened ? 1u : 0u) << c.uri;
  }
}

TEST_F(Win32WindowTest, OnlyThePageGetsTheMicrophone) {
  open();
  using namespace webview2;
  EXPECT_EQ(driver.permission(kPage, COREWEBVIEW2_PERMISSION_KIND_MICROPHONE), COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  EXPECT_EQ(driver.permission("https://evil.example/", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE),
            COREWEBVIEW2_PERMISSION_STATE_DENY);
  EXPECT_EQ(driver.permission(kPage, COREWEBVIEW2_PERMISSION_KIND_CAMERA), COREWEBVIEW2_PERMISSION_STATE_DENY);
  EXPECT_EQ(driver.permission(kPage, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION), COREWEBVIEW2_PERMISSION_STATE_DENY);
  EXPECT_EQ(driver.permission(kPage, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS), COREWEBVIEW2_PERMISSION_STATE_DENY);
}

TEST_F(Win32WindowTest, ACrashedPageIsShownAgain) {
  open();
  driver.process_failed(webview2::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  EXPECT_EQ(state()["reloads"], 1);
}

TEST_F(Win32WindowTest, WithoutARuntimeThePlayerIsToldWhatToInstallAndNoEmptyWindowShows) {
  t.env().set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", win32::narrow((t.dir() / "no-runtime-here").wstring()));
  Win32WindowOptions o;
  o.on_no_web_view = [this](const std::string& text) { no_web_view = text; };
  window = std::make_unique<Win32LauncherWindow>(t.app(), t.dispatcher(), std::move(o));
  window->show();
  EXPECT_FALSE(IsWindowVisible(window->window()));
  ASSERT_TRUE(no_web_view);
  EXPECT_EQ(*no_web_view, no_runtime_text());
  EXPECT_THAT(*no_web_view, HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));
  pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(IsWindow(window->window())) << "the empty window stayed";
}

TEST_F(Win32WindowTest, ARuntimeThatFailsToStartIsReportedWithItsErrorAndNoEmptyWindowShows) {
  SetEnvironmentVariableW(L"MORVIK_STANDIN_FAIL", L"0x80070005");
  Win32WindowOptions o;
  o.on_no_web_view = [this](const std::string& text) { no_web_view = text; };
  window = std::make_unique<Win32LauncherWindow>(t.app(), t.dispatcher(), std::move(o));
  window->show();
  const bool told = pump_until([this] { return no_web_view.has_value(); }, std::chrono::seconds(10));
  const bool ever_visible = IsWindow(window->window()) && IsWindowVisible(window->window());
  SetEnvironmentVariableW(L"MORVIK_STANDIN_FAIL", nullptr);
  ASSERT_TRUE(told);
  EXPECT_EQ(*no_web_view, broken_runtime_text(static_cast<long>(0x80070005)));
  EXPECT_THAT(*no_web_view, HasSubstr("0x80070005"));
  EXPECT_FALSE(ever_visible);
  pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(IsWindow(window->window()));
}

TEST(Win32FolderPickerTest, AsksAsAChildOfTheWindowAndACancelAnswersNothing) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWND parent = CreateWindowExW(0, L"STATIC", L"parent", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(parent, nullptr);
  set_ui_window(parent);  // the launcher window's part: it runs posted work
  Win32FolderPicker picker;
  picker.set_parent(parent);
  std::optional<std::string> answer = std::string("unanswered");
  std::atomic<bool> done = false;
  // A worker asks, as dialog_open_folder does; the UI thread shows the dialog.
  std::thread worker([&] {
    answer = picker.pick_folder("Wskaż folder Skyrim");
    done = true;
  });
  // The player: finds the dialog, and cancels it. The UI thread is inside the dialog meanwhile.
  std::atomic<bool> shown = false;
  HWND owner = nullptr;
  std::optional<std::string> second = std::string("unanswered");
  std::thread player([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HWND dialog = nullptr;
    while (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      dialog = FindWindowW(nullptr, L"Wskaż folder Skyrim");
    }
    if (dialog == nullptr) return;
    shown = true;
    owner = GetWindow(dialog, GW_OWNER);
    second = picker.pick_folder("a second question");
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  });
  pump_until([&] {
    MSG message{};
    while (PeekMessageW(&message, parent, kRunPostedWork, kRunPostedWork, PM_REMOVE)) run_posted_work();
    return done.load();
  });
  player.join();
  worker.join();
  set_ui_window(nullptr);
  DestroyWindow(parent);
  ASSERT_TRUE(shown) << "no folder dialog appeared";
  EXPECT_EQ(owner, parent);
  EXPECT_EQ(second, std::nullopt) << "one question at a time";
  EXPECT_EQ(answer, std::nullopt);
}

// The registry's Evergreen installs, as EdgeUpdate leaves them (the player's own keys here).
class RuntimeDiscovery : public ::testing::Test {
 protected:
  static constexpr wchar_t kClients[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  static constexpr wchar_t kClientState[] =
      L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

  ~RuntimeDiscovery() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kClients);
    RegDeleteTreeW(HKEY_CURRENT_USER, kClientState);
  }

  static void set(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
  }

  // A runtime folder laid out as an install: {version}\EBWebView\x64\EmbeddedBrowserWebView.dll.
  std::filesystem::path install(const std::string& version) {
    const auto folder = dir.path() / "EdgeWebView" / "Application" / version;
    std::filesystem::create_directories(folder / "EBWebView" / "x64");
    std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "MZ";
    return folder;
  }

  test::TempDir dir;
  MapEnvironment env;
};

TEST_F(RuntimeDiscovery, FindsThePlayersEvergreenInstallAndRefusesAnOldOne) {
  EXPECT_FALSE(find_webview2_runtime(env, "110.0.1587.40")) << "a runtime where none is installed";

  const auto folder = install("120.0.2210.91");
  set(kClients, L"pv", L"120.0.2210.91");
  set(kClientState, L"EBWebView", folder.wstring());
  auto found = find_webview2_runtime(env, "110.0.1587.40");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->client_library, folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  EXPECT_EQ(found->version, "120.0.2210.91");
  EXPECT_EQ(found->kind, WebView2Runtime::Kind::evergreen);

  const auto too_old = find_webview2_runtime(env, "121.0.0.0");
  ASSERT_FALSE(too_old);
  EXPECT_THAT(too_old.error(), HasSubstr("older"));

  // Without its recorded folder the runtime is looked for where EdgeUpdate installs for a player.
  RegDeleteTreeW(HKEY_CURRENT_USER, kClientState);
  env.set("LOCALAPPDATA", win32::narrow((dir.path()).wstring()));
  std::filesystem::create_directories(dir.path() / "Microsoft");
  std::filesystem::rename(dir.path() / "EdgeWebView", dir.path() / "Microsoft" / "EdgeWebView");
  found = find_webview2_runtime(env, "110.0.1587.40");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->version, "120.0.2210.91");

  // What an uninstall leaves behind is no runtime.
  set(kClients, L"pv", L"0.0.0.0");
  EXPECT_FALSE(find_webview2_runtime(env, "110.0.1587.40"));
}

// The launcher program itself, as a player starts it: no arguments, a data folder of its own.
class LauncherProgram : public ::testing::Test {
 protected:
  struct Ended {
    bool ended = false;
    DWORD code = 0;
  };

  // Starts morvik-launcher.exe with the test's data folders and `extra` in its environment.
  void start(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
    std::wstring block;
    for (const wchar_t* entry = m_inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view line(entry);
      bool replaced = false;
      for (const auto& [name, value] : variables(extra)) replaced = replaced || line.starts_with(name + L"=");
      if (!replaced && !line.starts_with(L"WEBVIEW2_") && !line.starts_with(L"MORVIK_STANDIN")) block.append(line) += L'\0';
    }
    for (const auto& [name, value] : variables(extra)) block.append(name + L"=" + value) += L'\0';
    block += L'\0';
    std::wstring command = L"\"" + std::filesystem::path(MORVIK_LAUNCHER_BINARY).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                               block.data(), nullptr, &startup, &m_process));
    CloseHandle(m_process.hThread);
  }

  Ended wait(std::chrono::milliseconds limit) {
    Ended result;
    result.ended = WaitForSingleObject(m_process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    if (result.ended) GetExitCodeProcess(m_process.hProcess, &result.code);
    return result;
  }

  ~LauncherProgram() override {
    if (m_process.hProcess != nullptr) {
      if (!wait(std::chrono::milliseconds(0)).ended) TerminateProcess(m_process.hProcess, 99);
      CloseHandle(m_process.hProcess);
    }
    FreeEnvironmentStringsW(m_inherited);
  }

  test::TempDir dir;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> variables(const std::vector<std::pair<std::wstring, std::wstring>>& extra) const {
    std::vector<std::pair<std::wstring, std::wstring>> all = {
        {L"APPDATA", (dir.path() / "AppData" / "Roaming").wstring()},
        {L"LOCALAPPDATA", (dir.path() / "AppData" / "Local").wstring()},
        {L"USERPROFILE", (dir.path() / "home").wstring()},
        {L"API_URL", L"http://127.0.0.1:9"},  // nothing answers: the page's data fails fast
    };
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  wchar_t* m_inherited = GetEnvironmentStringsW();
  PROCESS_INFORMATION m_process{};
};

TEST_F(LauncherProgram, StartedWithoutArgumentsItShowsTheWindowAndServesThePage) {
  const auto report = dir.path() / "page-report.json";
  start({{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", std::filesystem::path(MORVIK_STANDIN_RUNTIME_DIR).wstring()},
         {L"MORVIK_STANDIN_AUTOPILOT", report.wstring()}});
  const auto ended = wait(std::chrono::seconds(90));
  ASSERT_TRUE(ended.ended) << "the launcher did not close on the page's close";
  EXPECT_EQ(ended.code, 0u);
  ASSERT_TRUE(std::filesystem::exists(report)) << "the page never finished loading";
  const auto page = json::parse(test::read_file(report));
  EXPECT_EQ(page["navigated"], kPage);
  EXPECT_EQ(page["parentVisible"], true);
  EXPECT_EQ(page["clientWidth"], 1280);
  EXPECT_EQ(page["clientHeight"], 720);
  std::set<std::string> loaded;
  for (const auto& asset : page["assets"]) {
    EXPECT_EQ(asset["status"], 200) << asset.dump();
    loaded.insert(asset["uri"].get<std::string>());
  }
  for (const char* file : {"index.html", "styles.css", "bridge.js", "main.js"}) {
    EXPECT_TRUE(loaded.contains(std::string("morvik://localhost/") + file)) << file << " was not served";
  }
  EXPECT_EQ(page["settle"]["ok"], true) << page["settle"].dump();
  EXPECT_TRUE(page["settle"]["value"].contains("servers"));
  const auto log = test::read_file(dir.path() / "AppData" / "Roaming" / "Morvik Launcher" / "install.log");
  EXPECT_THAT(log, HasSubstr("[shell] page shown after "));
}

TEST_F(LauncherProgram, WithoutARuntimeAMessageSaysWhatToInstallAndTheLauncherEnds) {
  start({});
  HWND box = nullptr;
  ASSERT_TRUE(pump_until([&] { return (box = FindWindowW(L"#32770", L"Morvik Kveld Launcher")) != nullptr; },
                         std::chrono::seconds(60)))
      << "no message box";
  wchar_t text[2048] = {};
  GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));  // a message box's text
  EXPECT_EQ(win32::narrow(text), no_runtime_text());
  HWND launcher = FindWindowW(L"MorvikKveldLauncher", nullptr);
  EXPECT_TRUE(launcher == nullptr || IsWindowVisible(launcher) == FALSE) << "an empty window shows behind the message";
  EXPECT_FALSE(wait(std::chrono::milliseconds(500)).ended) << "the launcher ended before the player read the message";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  const auto ended = wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended.ended);
  EXPECT_EQ(ended.code, 1u);
}

TEST(WebView2Versions, CompareFieldByFieldAsNumbers) {
  EXPECT_LT(compare_versions("110.0.1587.40", "120.0.2210.91"), 0);
  EXPECT_LT(compare_versions("99.0.1.1", "110.0.0.0"), 0) << "not as text";
  EXPECT_EQ(compare_versions("110.0.1587.40", "110.0.1587.40"), 0);
  EXPECT_GT(compare_versions("110.0.1587.41", "110.0.1587.40"), 0);
  EXPECT_EQ(compare_versions("110.0", "110.0.0.0"), 0);
}

}  // namespace
}  // namespace morvik
