#include "shell/process_start.hpp"

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "game/game_commands.hpp"
#include "game/game_location.hpp"
#include "shell/commands.hpp"
#include "shell/gtk/gtk_folder_picker.hpp"
#include "shell/gtk/launcher_window.hpp"
#include "shell/gtk/ui_thread.hpp"
#include "shell/launcher_entry.hpp"
#include "shell/process_app.hpp"

namespace morvik {
namespace {

int run_window(std::chrono::steady_clock::time_point started, const std::vector<std::string>& ignored) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) throw std::runtime_error("cannot open the display");
  auto picker = std::make_unique<GtkFolderPicker>();
  GtkFolderPicker& folder_picker = *picker;
  AppServices services = process_services(Log::Console::standard_output);
  services.picker = std::move(picker);
  const auto exit_code = std::make_shared<std::atomic<int>>(0);
  services.exit_application = [exit_code](int code) {
    *exit_code = code;
    post_to_ui([] { gtk_main_quit(); });
  };
  // The context lives until the process ends: closing the window abandons background tasks
  // (a download, a queue wait) instead of waiting for them.
  auto* app = new App(std::move(services));
  log_ignored_arguments(*app, ignored);
  auto* dispatcher = new Dispatcher(*app);
  register_commands(*dispatcher);
  WindowOptions options;
  options.started = started;
  // bench/window_startup.sh times a blank page through the same shell beside the real one.
  if (const char* page = std::getenv("MORVIK_BENCH_PAGE"); page != nullptr && std::string_view(page) == "blank") {
    options.page = "bench-blank.html";
  }
#ifndef NDEBUG
  options.developer_extras = true;
#endif
  auto* window = new LauncherWindow(*app, *dispatcher, std::move(options));
  folder_picker.set_parent(window->window());
  app->attach_event_sink(window->event_sink());
  prepare_app(*app);
  g_signal_connect(window->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  window->show();
  gtk_main();
  std::fflush(stdout);
  std::quick_exit(exit_code->load());
}

}  // namespace

int launcher_main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = run_without_window(args)) return *code;
  try {
    return run_window(started, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the launcher: %s\n", e.what());
    return 1;
  }
}

}  // namespace morvik
