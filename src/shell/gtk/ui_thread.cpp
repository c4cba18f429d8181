/*
 * Queues each piece of work as a one-time GLib source, which owns a heap copy and deletes it after
 * the run.
 */
#include "shell/gtk/ui_thread.hpp"

#include <glib.h>

namespace morvik {

void post_to_ui(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace morvik
