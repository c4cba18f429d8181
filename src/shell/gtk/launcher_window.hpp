#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "shell/page_bridge.hpp"

namespace morvik {

class App;
class Environment;
class Dispatcher;

struct WindowOptions {
  bool developer_extras = false;             // the web inspector; never in release builds
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::function<void()> on_shown;            // after the page's first paint
  std::string page = "index.html";           // the benchmark's blank page, bench-blank.html, stands here
};

// Whether the web view draws with the GPU: MORVIK_WEBVIEW_GPU=1 or 0 decides; else a GPU render node
// in `dri` (/dev/dri/renderD*) counts as a GPU.
[[nodiscard]] bool gpu_rendering(const Environment& env, const std::filesystem::path& dri = "/dev/dri");

// The launcher window "main": a frameless GTK window holding the web view that shows the embedded
// page. It answers the page's commands through the dispatcher and delivers events to the page;
// both travel on the UI thread whatever thread produced them.
class LauncherWindow final {
 public:
  LauncherWindow(App& app, Dispatcher& dispatcher, WindowOptions options);
  ~LauncherWindow();
  LauncherWindow(const LauncherWindow&) = delete;
  LauncherWindow& operator=(const LauncherWindow&) = delete;

  void show();
  // Delivers events to the page; it outlives the window safely (events then go nowhere).
  [[nodiscard]] std::shared_ptr<EventSink> event_sink() const;

  [[nodiscard]] GtkWindow* window() const { return m_window; }
  [[nodiscard]] WebKitWebView* web_view() const;

  struct View;  // what posted work may still reach once the window is gone

  // A web address the page led to, for the system browser (open_external's rule).
  void open_outside(const std::string& url);

 private:
  void on_message(const std::string& text);
  void on_window_op(const WindowOperation& op);

  App& m_app;
  Dispatcher& m_dispatcher;
  WindowOptions m_options;
  GtkWindow* m_window = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  std::shared_ptr<View> m_view;
  FirstPaint m_first_paint;
};

}  // namespace morvik
