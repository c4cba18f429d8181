#include "shell/launcher_entry.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "game/creation_catalog_restore.hpp"
#include "game/game_commands.hpp"
#include "shell/commands.hpp"
#include "shell/headless_runner.hpp"
#include "shell/process_app.hpp"

namespace morvik {
namespace {

constexpr std::string_view kRestoreSwitch = "--morvik-restore-creation-catalog";
constexpr std::string_view kInvokeSwitch = "--invoke";

constexpr const char* kUsage =
    "usage: morvik-launcher                                   open the launcher window\n"
    "       morvik-launcher --invoke <command> [<json-arguments>]   run one command headless\n";

int run_invoke(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto printer = std::make_shared<JsonLinePrinter>(stdout);
  App app(process_services(Log::Console::standard_error));
  app.attach_event_sink(printer);
  Dispatcher dispatcher(app);
  register_commands(dispatcher);
  prepare_app(app);
  const std::optional<std::string> json_args = args.size() == 3 ? std::optional(args[2]) : std::nullopt;
  return run_headless(app, dispatcher, printer, args[1], json_args);
}

}  // namespace

void prepare_app(App& app) { auto_detect_game_path(app); }

void log_ignored_arguments(App& app, const std::vector<std::string>& ignored) {
  if (ignored.empty()) return;
  std::string joined;
  for (const auto& arg : ignored) joined += (joined.empty() ? "" : " ") + arg;
  app.log().write("[shell] ignored command-line arguments: " + joined);
}

std::optional<int> run_without_window(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == kRestoreSwitch) {
    try {
      return run_creation_catalog_restore(std::span(args).subspan(1));
    } catch (const std::exception&) {
      return 1;  // a windowless helper has no one to tell
    }
  }
  if (args.empty() || args[0] != kInvokeSwitch) return std::nullopt;
  try {
    return run_invoke(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the launcher: %s\n", e.what());
    return 1;
  }
}

}  // namespace morvik
