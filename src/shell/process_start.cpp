#include "shell/process_start.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "game/creation_catalog_restore.hpp"
#include "game/game_location.hpp"
#include "shell/commands.hpp"
#include "shell/headless_runner.hpp"
#include "shell/process_app.hpp"

namespace morvik {
namespace {

constexpr std::string_view kRestoreSwitch = "--morvik-restore-creation-catalog";
constexpr std::string_view kInvokeSwitch = "--invoke";

constexpr const char* kUsage =
    "usage: morvik-launcher --invoke <command> [<json-arguments>]\n"
    "The launcher window is not part of this build yet; --invoke runs one command headless.\n";

// Runs once before any command can arrive.
void setup(App& app) { auto_detect_game_path(app); }

int run_invoke(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  JsonLinePrinter printer(stdout);  // outlives the app, which keeps a pointer to its sink
  App app(process_services(Log::Console::standard_error));
  app.attach_event_sink(printer);
  Dispatcher dispatcher(app);
  register_commands(dispatcher);
  setup(app);
  const std::optional<std::string> json_args = args.size() == 3 ? std::optional(args[2]) : std::nullopt;
  return run_headless(app, dispatcher, printer, args[1], json_args);
}

}  // namespace

int launcher_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == kRestoreSwitch) {
    return run_creation_catalog_restore(std::span(args).subspan(1));
  }
  try {
    if (!args.empty() && args[0] == kInvokeSwitch) return run_invoke(args);
    std::fputs(kUsage, stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the launcher: %s\n", e.what());
    return 1;
  }
}

}  // namespace morvik
