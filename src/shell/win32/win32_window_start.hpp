#pragma once

#include <string>
#include <vector>

namespace morvik {

// The launcher with its window: the App, the commands, the window and its message loop. `ignored`
// are command-line arguments that mean nothing to the window (a shortcut may pass what it likes).
int run_window(const std::vector<std::string>& ignored);

}  // namespace morvik
