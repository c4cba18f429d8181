#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/events.hpp"
#include "shell/page_bridge.hpp"

namespace morvik {

class App;
class Dispatcher;

struct Win32WindowOptions {
  bool developer_extras = false;  // dev tools, context menu and browser keys; never in release builds
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::function<void()> on_shown;  // after the page's first paint
  // Called once when the web view cannot be had (no runtime, a broken one), with the Polish text
  // for the player; the window is then closed. The launcher shows it in a message box.
  std::function<void(const std::string& text)> on_no_web_view;
  std::filesystem::path user_data_folder;  // the web view's profile; empty: beside the launcher's data
  std::string page = "index.html";
};

// The launcher window "main" on Windows: a frameless Win32 window (the page draws the title bar)
// hosting Microsoft Edge WebView2, which shows the embedded page. It answers the page's commands
// through the dispatcher and delivers events to the page, both on the UI thread whatever thread
// produced them. Build it, and run the message loop, on one thread with COM initialised.
class Win32LauncherWindow final {
 public:
  Win32LauncherWindow(App& app, Dispatcher& dispatcher, Win32WindowOptions options);
  ~Win32LauncherWindow();
  Win32LauncherWindow(const Win32LauncherWindow&) = delete;
  Win32LauncherWindow& operator=(const Win32LauncherWindow&) = delete;

  // Shows the window as soon as its web view exists (at once when it already does).
  void show();
  [[nodiscard]] HWND window() const;
  // Delivers events to the page; it outlives the window safely (events then go nowhere).
  [[nodiscard]] std::shared_ptr<EventSink> event_sink() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// The Polish texts for a player whose computer lacks a working WebView2 runtime.
[[nodiscard]] std::string no_runtime_text();
[[nodiscard]] std::string broken_runtime_text(long hresult);

// Runs the thread's message loop until the window is closed; the exit code PostQuitMessage gave.
int run_message_loop();

}  // namespace morvik
