#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "platform/opener.hpp"

namespace morvik {

// The native folder picker (GtkFileChooserNative) as a child of the launcher window.
// Build it on the UI thread: calls from that thread run the dialog modally, calls from workers
// wait for the player's answer while the UI thread shows it.
class GtkFolderPicker final : public FolderPicker {
 public:
  void set_parent(GtkWindow* parent) { m_parent.store(parent); }
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  std::atomic<GtkWindow*> m_parent{nullptr};
  std::thread::id m_ui_thread = std::this_thread::get_id();
};

}  // namespace morvik
