#pragma once

#include <gtk/gtk.h>

#include <atomic>

#include "platform/opener.hpp"

namespace morvik {

// The native folder picker (GtkFileChooserNative) as a child of the launcher window.
class GtkFolderPicker final : public FolderPicker {
 public:
  void set_parent(GtkWindow* parent) { m_parent.store(parent); }
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  std::atomic<GtkWindow*> m_parent{nullptr};
};

}  // namespace morvik
