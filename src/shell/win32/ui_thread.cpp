#include "shell/win32/ui_thread.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace morvik {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  HWND window = nullptr;
  bool gone = false;  // the window existed and was destroyed: nobody runs posted work any more
};

Queue& queue() {
  static Queue q;  // the process has one UI thread
  return q;
}

}  // namespace

void post_to_ui(std::function<void()> work) {
  auto& q = queue();
  HWND window = nullptr;
  {
    std::lock_guard lock(q.mutex);
    if (q.gone) return;
    q.work.push_back(std::move(work));
    window = q.window;
  }
  if (window != nullptr) PostMessageW(window, kRunPostedWork, 0, 0);
}

void set_ui_window(HWND window) {
  auto& q = queue();
  bool pending = false;
  {
    std::lock_guard lock(q.mutex);
    q.window = window;
    q.gone = window == nullptr;
    if (window == nullptr) {
      q.work.clear();
    }
    pending = !q.work.empty();
  }
  if (window != nullptr && pending) PostMessageW(window, kRunPostedWork, 0, 0);
}

void run_posted_work() {
  auto& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.work);
  }
  for (auto& work : batch) work();
}

}  // namespace morvik
