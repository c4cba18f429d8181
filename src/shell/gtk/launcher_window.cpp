#include "shell/gtk/launcher_window.hpp"

#include "common/json_text.hpp"

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "common/text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_bridge.hpp"

namespace morvik {

struct LauncherWindow::View {
  WebKitWebView* web_view = nullptr;  // null once the window is destroyed
  std::uint64_t page_load = 0;        // bumped by every page load; answers to an older page are dropped
};

namespace {

constexpr const char* kMessageChannel = "morvik";

// Runs `script` in the page on the UI thread; with `page_load`, only if that page is still shown.
void evaluate(const std::weak_ptr<LauncherWindow::View>& weak, std::string script,
              std::optional<std::uint64_t> page_load = std::nullopt) {
  post_to_ui([weak, script = std::move(script), page_load] {
    const auto view = weak.lock();
    if (!view || view->web_view == nullptr) return;  // the window is gone: nobody to tell
    if (page_load && *page_load != view->page_load) return;
    webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// Hands one message to the page's bridge.
std::string receive_script(const nlohmann::json& message) {
  return "window.__morvikNative&&window.__morvikNative.receive(" + ascii_json(message) + ")";
}

void finish_with(WebKitURISchemeRequest* request, SchemeResponse answer) {
  const gsize size = answer.body.size();
  GBytes* data = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : scheme_response_headers(answer)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& reason) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, reason.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

class ViewSink final : public EventSink {
 public:
  explicit ViewSink(std::weak_ptr<LauncherWindow::View> view) : m_view(std::move(view)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    evaluate(m_view, receive_script(event_message(event, payload)));
  }

 private:
  std::weak_ptr<LauncherWindow::View> m_view;
};

}  // namespace

bool gpu_rendering(const Environment& env, const std::filesystem::path& dri) {
  if (const auto wanted = env.get("MORVIK_WEBVIEW_GPU")) return *wanted != "0" && *wanted != "off";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

namespace {

// Both of the launcher's schemes: a refusal fails the request (the page sees a failed load).
void serve_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  auto& app = *static_cast<App*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto answer = answer_scheme_request(uri == nullptr ? "" : uri, app.data_dir() / "news-cache");
  if (answer.status != 200) {
    return refuse(request, answer.status == 403 ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND, answer.reason);
  }
  finish_with(request, std::move(answer));
}

// Only the launcher's own page may be shown: a web address the page leads to (a link, a new
// window) goes to the system browser instead, and anything else is dropped.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw == nullptr ? "" : raw;
  const auto verdict = navigation_verdict(uri);
  if (verdict == NavigationVerdict::stay && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (verdict != NavigationVerdict::drop) static_cast<LauncherWindow*>(self)->open_outside(uri);
  return TRUE;
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_video_device(media) != FALSE) return PermissionKind::camera;
    if (webkit_user_media_permission_is_for_audio_device(media) != FALSE) return PermissionKind::microphone;
    return PermissionKind::other;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::device_list;
  return PermissionKind::other;
}

gboolean permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer /*data*/) {
  const char* uri = webkit_web_view_get_uri(view);
  if (permission_allowed(uri == nullptr ? "" : uri, permission_kind(request))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Why the bubblewrap sandbox cannot run here, or nothing when it can.
std::optional<std::string> sandbox_unavailable() {
  gchar* argv[] = {const_cast<gchar*>("bwrap"), const_cast<gchar*>("--ro-bind"), const_cast<gchar*>("/"),
                   const_cast<gchar*>("/"),     const_cast<gchar*>("--unshare-all"), const_cast<gchar*>("true"),
                   nullptr};
  gint status = 0;
  GError* error = nullptr;
  const gboolean spawned =
      g_spawn_sync(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                                    G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (spawned == FALSE) {
    std::string reason = error != nullptr ? error->message : "bwrap cannot be started";
    if (error != nullptr) g_error_free(error);
    return reason;
  }
  if (g_spawn_check_wait_status(status, nullptr) == FALSE) return std::string("bwrap cannot create namespaces");
  return std::nullopt;
}

}  // namespace

LauncherWindow::LauncherWindow(App& app, Dispatcher& dispatcher, WindowOptions options)
    : m_app(app),
      m_dispatcher(dispatcher),
      m_options(std::move(options)),
      m_view(std::make_shared<View>()),
      m_first_paint(m_options.started, m_options.on_shown) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The web content runs in the bubblewrap sandbox: it sees no home folder and no launcher files.
  if (auto unavailable = sandbox_unavailable()) {
    m_app.log().write("[shell] web content sandbox unavailable, running without it: " + *unavailable);
  } else {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_scheme, &m_app, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_scheme, &m_app, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  m_content = content;
  g_signal_connect(content, (std::string("script-message-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     static_cast<LauncherWindow*>(self)->on_message(text);
                     g_free(text);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_ref(content);  // kept until the destructor disconnects from it
  g_object_unref(content);
  g_object_unref(context);  // the web view holds what it needs

  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_developer_extras(settings, m_options.developer_extras ? TRUE : FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // Without a GPU, WebKit's compositing runs OpenGL in software (llvmpipe): the page's layers cost
  // seconds before the first frame and a core or two while idle. Painting without compositing is
  // far cheaper there, and the page is told so it can leave out what only a GPU draws cheaply.
  const bool gpu = gpu_rendering(m_app.env());
  if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);  // the voice settings' microphone test
  g_signal_connect(web_view, "permission-request", G_CALLBACK(permission_request), nullptr);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<View*>(data)->page_load;
                   }),
                   m_view.get());
  // A crashed web process leaves a blank window: show the page again.
  g_signal_connect(web_view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<LauncherWindow*>(self)->m_app.log().write("[shell] page process ended; reloading");
                     webkit_web_view_reload(view);
                   }),
                   this);
  if (!m_options.developer_extras) {
    g_signal_connect(web_view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  m_view->web_view = web_view;

  m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(m_window, std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(m_window, kWindowWidth, kWindowHeight);
  GdkGeometry minimum{};
  minimum.min_width = kWindowMinWidth;
  minimum.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(m_window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(m_window, FALSE);  // the page draws the title bar
  gtk_widget_set_name(GTK_WIDGET(m_window), "main");
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(web_view));
  g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<View*>(data)->web_view = nullptr;
                   }),
                   m_view.get());

  m_app.log().write(std::string("[shell] page rendering: ") + (gpu ? "GPU" : "software"));
  webkit_web_view_load_uri(web_view, (page_url(m_options.page) + (gpu ? "" : "?render=software")).c_str());
}

LauncherWindow::~LauncherWindow() {
  g_signal_handlers_disconnect_by_data(m_content, this);
  webkit_user_content_manager_unregister_script_message_handler(m_content, kMessageChannel);
  if (m_view->web_view != nullptr) {
    g_signal_handlers_disconnect_by_data(m_view->web_view, this);
    gtk_widget_destroy(GTK_WIDGET(m_window));
  }
  m_view->web_view = nullptr;
  g_object_unref(m_content);
}

WebKitWebView* LauncherWindow::web_view() const { return m_view->web_view; }

void LauncherWindow::show() { gtk_widget_show_all(GTK_WIDGET(m_window)); }

std::shared_ptr<EventSink> LauncherWindow::event_sink() const { return std::make_shared<ViewSink>(m_view); }

void LauncherWindow::open_outside(const std::string& url) {
  if (is_web_address(url)) (void)m_app.opener().open(url);  // the page is not told about an opener failure
}

void LauncherWindow::on_message(const std::string& text) {
  // Messages count only from the launcher's own page.
  const char* current = m_view->web_view != nullptr ? webkit_web_view_get_uri(m_view->web_view) : nullptr;
  if (current == nullptr || !is_page_address(current)) return;
  auto message = parse_page_message(text);
  if (!message) return;
  if (const auto* op = std::get_if<WindowOperation>(&*message)) return on_window_op(*op);
  if (std::holds_alternative<ShownMessage>(*message)) return m_first_paint.seen(m_app.log());
  auto& call = std::get<InvokeMessage>(*message);
  std::weak_ptr<View> weak = m_view;
  const std::uint64_t page_load = m_view->page_load;
  const auto id = call.id;
  m_dispatcher.invoke(call.command, call.args, [weak, id, page_load](CommandResult result) {
    evaluate(weak, receive_script(settle_message(id, result)), page_load);
  });
}

namespace {

GdkWindowEdge gdk_edge(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::north: return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::south: return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::east: return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::west: return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
    case WindowEdge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case WindowEdge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

void LauncherWindow::on_window_op(const WindowOperation& op) {
  using Kind = WindowOperation::Kind;
  switch (op.kind) {
    case Kind::minimize: return gtk_window_iconify(m_window);
    case Kind::toggle_maximize:
      if (gtk_window_is_maximized(m_window) != FALSE) return gtk_window_unmaximize(m_window);
      return gtk_window_maximize(m_window);
    case Kind::close: return gtk_window_close(m_window);
    case Kind::drag:
    case Kind::resize: {
      if (op.kind == Kind::resize && gtk_window_is_maximized(m_window) != FALSE) return;
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(m_window)));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (op.kind == Kind::drag) return gtk_window_begin_move_drag(m_window, 1, x, y, GDK_CURRENT_TIME);
      return gtk_window_begin_resize_drag(m_window, gdk_edge(op.edge), 1, x, y, GDK_CURRENT_TIME);
    }
  }
}

}  // namespace morvik
