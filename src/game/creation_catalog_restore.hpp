#pragma once

#include <span>
#include <string>

namespace morvik {

// The windowless helper that puts the game's Creation catalog back after a session. It runs
// without the launcher's context: no window, no settings.
int run_creation_catalog_restore(std::span<const std::string> args);

}  // namespace morvik
