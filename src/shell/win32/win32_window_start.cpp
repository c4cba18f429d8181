#include "shell/win32/win32_window_start.hpp"

#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "platform/win32/win32_text.hpp"
#include "shell/commands.hpp"
#include "shell/launcher_entry.hpp"
#include "shell/process_app.hpp"
#include "shell/win32/launcher_window.hpp"
#include "shell/win32/ui_thread.hpp"
#include "shell/win32/win32_folder_picker.hpp"

namespace morvik {

int run_window(const std::vector<std::string>& ignored) {
  const auto started = std::chrono::steady_clock::now();
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) throw std::runtime_error("COM is unavailable");
  auto picker = std::make_unique<Win32FolderPicker>();
  Win32FolderPicker& folder_picker = *picker;
  AppServices services = process_services(Log::Console::standard_output);
  services.picker = std::move(picker);
  auto exit_code = std::make_shared<std::atomic<int>>(0);
  services.exit_application = [exit_code](int code) {
    *exit_code = code;
    post_to_ui([] { PostQuitMessage(0); });
  };
  // The context lives until the process ends: closing the window abandons background tasks
  // (a download, a queue wait) instead of waiting for them.
  auto* app = new App(std::move(services));
  log_ignored_arguments(*app, ignored);
  auto* dispatcher = new Dispatcher(*app);
  register_commands(*dispatcher);
  Win32WindowOptions options;
  options.started = started;
#ifndef NDEBUG
  options.developer_extras = true;
#endif
  options.on_no_web_view = [](const std::string& text) {
    MessageBoxW(nullptr, win32::widen(text).c_str(), L"Morvik Kveld Launcher", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  };
  auto* window = new Win32LauncherWindow(*app, *dispatcher, std::move(options));
  folder_picker.set_parent(window->window());
  app->attach_event_sink(window->event_sink());
  prepare_app(*app);
  window->show();
  const int loop_code = run_message_loop();
  std::fflush(stdout);
  // As on Linux: background tasks are abandoned, not joined (nor stopped by the library detach
  // that ExitProcess would run while a worker holds a lock).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(loop_code != 0 ? loop_code : exit_code->load()));
  return loop_code;
}

}  // namespace morvik
