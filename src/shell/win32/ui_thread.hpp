#pragma once

#include <windows.h>

#include <functional>

namespace morvik {

// Runs `work` on the window's thread (the UI thread), through the window's message queue. Safe to
// call from any thread; work posted before the window exists waits for it.
void post_to_ui(std::function<void()> work);

// The window that carries posted work (its procedure calls run_posted_work on kRunPostedWork);
// null when it is gone, after which posted work is dropped.
void set_ui_window(HWND window);
inline constexpr UINT kRunPostedWork = WM_APP + 1;
void run_posted_work();

}  // namespace morvik
