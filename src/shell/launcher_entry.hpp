#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvik {

class App;

// Runs once in every launcher process before any command can arrive.
void prepare_app(App& app);

// Logs command-line arguments the window does not use: a shortcut or a desktop file may pass what
// it likes, and the launcher starts all the same.
void log_ignored_arguments(App& app, const std::vector<std::string>& ignored);

// The runs that need no window: the Creations catalog restore helper and the headless runner
// (`--invoke <command> [<json-arguments>]`). Their exit code, or nothing when `args` (the
// command line less the program) ask for the window.
[[nodiscard]] std::optional<int> run_without_window(const std::vector<std::string>& args);

}  // namespace morvik
