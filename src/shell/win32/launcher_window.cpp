#include "shell/win32/launcher_window.hpp"

#include <shlwapi.h>
#include <windowsx.h>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "platform/win32/win32_text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/win32/com_object.hpp"
#include "shell/win32/ui_thread.hpp"
#include "shell/win32/webview2_abi.hpp"
#include "shell/win32/webview2_loader.hpp"
#include "shell/win32/webview2_options.hpp"

namespace morvik {

using namespace webview2;
using win32::ComPtr;
using win32::make_callback;
using win32::narrow;
using win32::take_string;
using win32::widen;

namespace {

constexpr wchar_t kWindowClass[] = L"MorvikKveldLauncher";
constexpr int kIconResource = 1;

// The web view's own arguments: no Office viewers, no SmartScreen look-ups of the page's links, and
// the background video may play without a click.
constexpr wchar_t kBrowserArguments[] =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

// The oldest runtime that has every interface the window uses (the custom schemes came last).
constexpr std::string_view kOldestRuntime = "110.0.1587.40";

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

UINT window_dpi(HWND window) {
  const UINT dpi = window != nullptr ? GetDpiForWindow(window) : 0;
  return dpi == 0 ? 96 : dpi;
}

std::filesystem::path default_user_data_folder(App& app) {
  if (auto local = app.env().get("LOCALAPPDATA"); local && !local->empty()) {
    return std::filesystem::path(widen(*local)) / L"Morvik Launcher" / L"WebView2";
  }
  return app.data_dir() / "WebView2";
}

PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE: return PermissionKind::microphone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA: return PermissionKind::camera;
    default: return PermissionKind::other;
  }
}

WPARAM hit_test_for(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::north: return HTTOP;
    case WindowEdge::south: return HTBOTTOM;
    case WindowEdge::east: return HTRIGHT;
    case WindowEdge::west: return HTLEFT;
    case WindowEdge::north_east: return HTTOPRIGHT;
    case WindowEdge::north_west: return HTTOPLEFT;
    case WindowEdge::south_east: return HTBOTTOMRIGHT;
    case WindowEdge::south_west: return HTBOTTOMLEFT;
  }
  return HTBOTTOMRIGHT;
}

// An answer of the launcher's schemes as the runtime takes it.
ComPtr<ICoreWebView2WebResourceResponse> make_response(ICoreWebView2Environment* environment,
                                                       const SchemeResponse& answer) {
  ComPtr<IStream> body =
      ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                               static_cast<UINT>(answer.body.size())));
  std::string headers;
  for (const auto& [name, value] : scheme_response_headers(answer)) {
    if (!headers.empty()) headers += "\r\n";
    headers += name + ": " + value;
  }
  const char* reason = answer.status == 200 ? "OK" : answer.status == 403 ? "Forbidden" : "Not Found";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (environment == nullptr ||
      FAILED(environment->CreateWebResourceResponse(body.get(), answer.status, widen(reason).c_str(),
                                                    widen(headers).c_str(), response.put()))) {
    return nullptr;
  }
  return response;
}

}  // namespace

// Everything the window's callbacks reach. Callbacks and posted work hold it weakly or through the
// window, so nothing runs against a window that is gone.
struct Win32LauncherWindow::State : std::enable_shared_from_this<Win32LauncherWindow::State> {
  State(App& a, Dispatcher& d, Win32WindowOptions o)
      : app(a), dispatcher(d), options(std::move(o)), first_paint(options.started, options.on_shown) {}

  App& app;
  Dispatcher& dispatcher;
  Win32WindowOptions options;
  HWND window = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> web_view;
  std::uint64_t page_load = 0;  // bumped by every load of the page; answers to an older page are dropped
  FirstPaint first_paint;
  bool gave_up = false;
  bool show_wanted = false;  // the window appears once its web view exists: never empty

  void reveal();
  void start_web_view();
  void on_environment(HRESULT result, ICoreWebView2Environment* created);
  void on_controller(HRESULT result, ICoreWebView2Controller* created);
  void give_up(const std::string& text, const std::string& reason);
  void subscribe();
  void fit_web_view();
  void post(const nlohmann::json& message, std::optional<std::uint64_t> for_page = std::nullopt);
  void on_message(const std::string& source, const std::string& text);
  void on_window_op(const WindowOperation& op);
  void open_outside(const std::string& url);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
};

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<Win32LauncherWindow::State*>(create->lpCreateParams)->window = window;
  }
  auto* state = reinterpret_cast<Win32LauncherWindow::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return state->handle(window, message, wparam, lparam);
}

void register_window_class() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kIconResource));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(RGB(6, 4, 2));  // the page's own background, before it paints
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

// The frame Windows adds around a maximized window, which lies off the screen.
int frame_thickness(HWND window) {
  const UINT dpi = window_dpi(window);
  return GetSystemMetricsForDpi(SM_CXFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
}

class WindowSink final : public EventSink {
 public:
  explicit WindowSink(std::weak_ptr<Win32LauncherWindow::State> state) : m_state(std::move(state)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    post_to_ui([weak = m_state, message = event_message(event, payload)] {
      if (auto state = weak.lock()) state->post(message);
    });
  }

 private:
  std::weak_ptr<Win32LauncherWindow::State> m_state;
};

}  // namespace

std::string no_runtime_text() {
  return "Okno launchera potrzebuje środowiska Microsoft Edge WebView2, którego nie ma na tym komputerze.\n\n"
         "Zainstaluj „Microsoft Edge WebView2 Runtime” (wersja Evergreen) ze strony\n"
         "https://developer.microsoft.com/microsoft-edge/webview2/\n"
         "i uruchom launcher ponownie.";
}

std::string broken_runtime_text(long hresult) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hresult));
  return std::string("Nie udało się uruchomić środowiska Microsoft Edge WebView2 (błąd ") + code +
         ").\n\nZainstaluj ponownie lub zaktualizuj „Microsoft Edge WebView2 Runtime” ze strony\n"
         "https://developer.microsoft.com/microsoft-edge/webview2/\n"
         "i uruchom launcher ponownie.";
}

Win32LauncherWindow::Win32LauncherWindow(App& app, Dispatcher& dispatcher, Win32WindowOptions options)
    : m_state(std::make_shared<State>(app, dispatcher, std::move(options))) {
  register_window_class();
  // WS_OVERLAPPEDWINDOW keeps what players expect of a window (Aero snap, the taskbar's minimize
  // and restore, resizing); the frame itself is taken away in WM_NCCALCSIZE.
  HWND window = CreateWindowExW(0, kWindowClass, widen(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                GetModuleHandleW(nullptr), m_state.get());
  if (window == nullptr) throw std::runtime_error("cannot create the window: " + win32::system_error_text(GetLastError()));
  // The size in logical pixels on the monitor the window opens on, centred in its work area.
  const UINT dpi = window_dpi(window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const int width = scaled(kWindowWidth, dpi);
  const int height = scaled(kWindowHeight, dpi);
  const RECT& work = monitor.rcWork;
  const int left = work.left + std::max(0, static_cast<int>((work.right - work.left - width) / 2));
  const int top = work.top + std::max(0, static_cast<int>((work.bottom - work.top - height) / 2));
  SetWindowPos(window, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  set_ui_window(window);
  m_state->start_web_view();
}

Win32LauncherWindow::~Win32LauncherWindow() {
  if (m_state->window != nullptr) DestroyWindow(m_state->window);
  set_ui_window(nullptr);
}

HWND Win32LauncherWindow::window() const { return m_state->window; }

void Win32LauncherWindow::show() {
  m_state->show_wanted = true;
  m_state->reveal();
}

void Win32LauncherWindow::State::reveal() {
  if (!show_wanted || !controller || window == nullptr || gave_up || IsWindowVisible(window) != FALSE) return;
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
}

std::shared_ptr<EventSink> Win32LauncherWindow::event_sink() const { return std::make_shared<WindowSink>(m_state); }

void Win32LauncherWindow::State::give_up(const std::string& text, const std::string& reason) {
  if (gave_up) return;
  gave_up = true;
  app.log().write("[shell] no web view: " + reason);
  if (options.on_no_web_view) options.on_no_web_view(text);
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
}

void Win32LauncherWindow::State::start_web_view() {
  auto runtime = find_webview2_runtime(app.env(), kOldestRuntime);
  if (!runtime) return give_up(no_runtime_text(), runtime.error());
  app.log().write("[shell] WebView2 runtime " + runtime->version + " at " + narrow(runtime->client_library.wstring()));

  const std::wstring origin = widen(kPageOrigin);
  auto environment_options = win32::make_environment_options(win32::EnvironmentSettings{
      kBrowserArguments,
      widen(kOldestRuntime),
      {{widen(kPageScheme), {origin}}, {widen(kAssetScheme), {origin}}},
  });
  const auto user_data =
      options.user_data_folder.empty() ? default_user_data_folder(app) : options.user_data_folder;
  std::weak_ptr<State> weak = weak_from_this();
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>([weak](HRESULT result, ICoreWebView2Environment* created) {
    if (auto state = weak.lock()) state->on_environment(result, created);
    return S_OK;
  });
  const HRESULT started = create_webview2_environment(*runtime, user_data, environment_options.get(), handler.get());
  if (FAILED(started)) return give_up(broken_runtime_text(started), "the runtime refused to start: " + std::to_string(started));
}

void Win32LauncherWindow::State::on_environment(HRESULT result, ICoreWebView2Environment* created) {
  if (FAILED(result) || created == nullptr) {
    return give_up(broken_runtime_text(result), "no environment: " + std::to_string(result));
  }
  if (window == nullptr) return;
  environment = ComPtr<ICoreWebView2Environment>::share(created).query<ICoreWebView2Environment>();
  if (!environment) return give_up(broken_runtime_text(E_NOINTERFACE), "the environment has no ICoreWebView2Environment");
  std::weak_ptr<State> weak = weak_from_this();
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>([weak](HRESULT made_result, ICoreWebView2Controller* made) {
    if (auto state = weak.lock()) state->on_controller(made_result, made);
    return S_OK;
  });
  const HRESULT asked = environment->CreateCoreWebView2Controller(window, handler.get());
  if (FAILED(asked)) give_up(broken_runtime_text(asked), "no controller: " + std::to_string(asked));
}

void Win32LauncherWindow::State::on_controller(HRESULT result, ICoreWebView2Controller* created) {
  if (FAILED(result) || created == nullptr) {
    return give_up(broken_runtime_text(result), "no controller: " + std::to_string(result));
  }
  if (window == nullptr) {
    created->Close();
    return;
  }
  controller = ComPtr<ICoreWebView2Controller>::share(created);
  if (FAILED(controller->get_CoreWebView2(web_view.put())) || !web_view) {
    return give_up(broken_runtime_text(E_NOINTERFACE), "no web view in the controller");
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web_view->get_Settings(settings.put())) && settings) {
    const BOOL extras = options.developer_extras ? TRUE : FALSE;
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(extras);
    settings->put_AreDefaultContextMenusEnabled(extras);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    // Reload, find, print, history keys and the like belong to a browser, not to the launcher.
    if (auto settings3 = settings.query<ICoreWebView2Settings3>()) settings3->put_AreBrowserAcceleratorKeysEnabled(extras);
  }
  subscribe();
  for (const auto scheme : {kPageScheme, kAssetScheme}) {
    web_view->AddWebResourceRequestedFilter(widen(std::string(scheme) + "://*").c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  fit_web_view();
  controller->put_IsVisible(TRUE);
  app.log().write("[shell] page rendering: WebView2");
  web_view->Navigate(widen(page_url(options.page)).c_str());
  reveal();
}

void Win32LauncherWindow::State::subscribe() {
  std::weak_ptr<State> weak = weak_from_this();
  EventRegistrationToken token{};

  web_view->add_NavigationStarting(
      make_callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            auto state = weak.lock();
            LPWSTR raw = nullptr;
            if (!state || args == nullptr || FAILED(args->get_Uri(&raw))) return S_OK;
            const std::string uri = take_string(raw);
            const auto verdict = navigation_verdict(uri);
            if (verdict == NavigationVerdict::stay) {
              ++state->page_load;
              return S_OK;
            }
            args->put_Cancel(TRUE);
            if (verdict == NavigationVerdict::open_outside) state->open_outside(uri);
            return S_OK;
          })
          .get(),
      &token);

  web_view->add_NewWindowRequested(
      make_callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (args == nullptr) return S_OK;
            args->put_Handled(TRUE);  // the launcher never opens a second browser window
            auto state = weak.lock();
            LPWSTR raw = nullptr;
            if (!state || FAILED(args->get_Uri(&raw))) return S_OK;
            const std::string uri = take_string(raw);
            if (navigation_verdict(uri) == NavigationVerdict::open_outside) state->open_outside(uri);
            return S_OK;
          })
          .get(),
      &token);

  web_view->add_WebMessageReceived(
      make_callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto state = weak.lock();
            LPWSTR source = nullptr;
            if (!state || args == nullptr || FAILED(args->get_Source(&source))) return S_OK;
            const std::string from = take_string(source);
            LPWSTR text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;  // bridge.js sends text only
            state->on_message(from, take_string(text));
            return S_OK;
          })
          .get(),
      &token);

  web_view->add_PermissionRequested(
      make_callback<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            if (args == nullptr) return S_OK;
            LPWSTR raw = nullptr;
            COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
            const bool known = SUCCEEDED(args->get_Uri(&raw)) && SUCCEEDED(args->get_PermissionKind(&kind));
            const bool allowed = known && permission_allowed(take_string(raw), permission_kind(kind));
            args->put_State(allowed ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &token);

  web_view->add_WebResourceRequested(
      make_callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                    ICoreWebView2WebResourceRequestedEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            auto state = weak.lock();
            ComPtr<ICoreWebView2WebResourceRequest> request;
            if (!state || args == nullptr || FAILED(args->get_Request(request.put())) || !request) return S_OK;
            LPWSTR raw = nullptr;
            if (FAILED(request->get_Uri(&raw))) return S_OK;
            const auto answer = answer_scheme_request(take_string(raw), state->app.data_dir() / "news-cache");
            if (auto response = make_response(state->environment.get(), answer)) args->put_Response(response.get());
            return S_OK;
          })
          .get(),
      &token);

  // A crashed page process leaves a blank window: show the page again (a new browser process
  // needs a new web view altogether).
  web_view->add_ProcessFailed(
      make_callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
          [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            auto state = weak.lock();
            COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
            if (!state || args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              state->app.log().write("[shell] browser process ended; starting the web view again");
              post_to_ui([weak] {
                auto again = weak.lock();
                if (!again || again->window == nullptr) return;
                if (again->controller) again->controller->Close();
                again->controller.reset();
                again->web_view.reset();
                again->environment.reset();
                again->start_web_view();
              });
            } else {
              state->app.log().write("[shell] page process ended; reloading");
              if (state->web_view) state->web_view->Reload();
            }
            return S_OK;
          })
          .get(),
      &token);
}

void Win32LauncherWindow::State::fit_web_view() {
  if (!controller || window == nullptr) return;
  RECT client{};
  GetClientRect(window, &client);
  controller->put_Bounds(client);
}

void Win32LauncherWindow::State::post(const nlohmann::json& message, std::optional<std::uint64_t> for_page) {
  if (!web_view || window == nullptr) return;  // the window is gone: nobody to tell
  if (for_page && *for_page != page_load) return;
  web_view->PostWebMessageAsJson(widen(ascii_json(message)).c_str());
}

void Win32LauncherWindow::State::open_outside(const std::string& url) {
  if (is_web_address(url)) (void)app.opener().open(url);  // the page is not told about an opener failure
}

void Win32LauncherWindow::State::on_message(const std::string& source, const std::string& text) {
  // Messages count only from the launcher's own page (the top document: the runtime hands frames'
  // messages to frame objects this window never asks for).
  if (!is_page_address(source)) return;
  auto message = parse_page_message(text);
  if (!message) return;
  if (const auto* op = std::get_if<WindowOperation>(&*message)) return on_window_op(*op);
  if (std::holds_alternative<ShownMessage>(*message)) return first_paint.seen(app.log());
  auto& call = std::get<InvokeMessage>(*message);
  std::weak_ptr<State> weak = weak_from_this();
  const std::uint64_t page = page_load;
  const auto id = call.id;
  dispatcher.invoke(call.command, call.args, [weak, id, page](CommandResult result) {
    post_to_ui([weak, id, page, message = settle_message(id, result)] {
      if (auto state = weak.lock()) state->post(message, page);
    });
  });
}

void Win32LauncherWindow::State::on_window_op(const WindowOperation& op) {
  using Kind = WindowOperation::Kind;
  switch (op.kind) {
    case Kind::minimize: ShowWindow(window, SW_MINIMIZE); return;
    case Kind::toggle_maximize: ShowWindow(window, IsZoomed(window) != FALSE ? SW_RESTORE : SW_MAXIMIZE); return;
    case Kind::close: PostMessageW(window, WM_CLOSE, 0, 0); return;
    case Kind::drag:
    case Kind::resize: {
      if (op.kind == Kind::resize && IsZoomed(window) != FALSE) return;
      // The press happened in the web view: hand it to the window's own frame handling, as if it
      // had been on a caption or an edge.
      POINT cursor{};
      GetCursorPos(&cursor);
      ReleaseCapture();
      const WPARAM hit = op.kind == Kind::drag ? HTCAPTION : hit_test_for(op.edge);
      PostMessageW(window, WM_NCLBUTTONDOWN, hit, MAKELPARAM(cursor.x, cursor.y));
      return;
    }
  }
}

LRESULT Win32LauncherWindow::State::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunPostedWork: run_posted_work(); return 0;
    case WM_NCCALCSIZE:
      if (wparam == TRUE) {
        // No frame: the client area is the whole window. A maximized window hangs its frame off
        // the screen's edges, so the client area is pulled back inside.
        if (IsZoomed(window) != FALSE) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
          const int frame = frame_thickness(window);
          params->rgrc[0].left += frame;
          params->rgrc[0].top += frame;
          params->rgrc[0].right -= frame;
          params->rgrc[0].bottom -= frame;
        }
        return 0;
      }
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const UINT dpi = window_dpi(window);
      info->ptMinTrackSize.x = scaled(kWindowMinWidth, dpi);
      info->ptMinTrackSize.y = scaled(kWindowMinHeight, dpi);
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: fit_web_view(); return 0;
    case WM_MOVE:
      if (controller) controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_DESTROY:
      if (controller) controller->Close();
      controller.reset();
      web_view.reset();
      environment.reset();
      window = nullptr;
      set_ui_window(nullptr);
      PostQuitMessage(gave_up ? 1 : 0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

int run_message_loop() {
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace morvik
