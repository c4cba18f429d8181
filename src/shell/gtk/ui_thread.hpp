#pragma once

#include <functional>

namespace morvik {

// Runs `work` on the GTK main loop's thread (the UI thread). Safe to call from any thread.
void post_to_ui(std::function<void()> work);

}  // namespace morvik
