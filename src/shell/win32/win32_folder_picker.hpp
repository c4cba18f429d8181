#pragma once

#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/opener.hpp"

namespace morvik {

// The system's folder picker (IFileOpenDialog picking folders) as a child of the launcher window.
// Build it on the UI thread: calls from that thread show the dialog at once, calls from workers
// wait for the player's answer while the UI thread shows it.
class Win32FolderPicker final : public FolderPicker {
 public:
  void set_parent(HWND parent) { m_parent.store(parent); }
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  std::atomic<HWND> m_parent{nullptr};
  std::atomic<bool> m_showing{false};
  std::thread::id m_ui_thread = std::this_thread::get_id();
};

}  // namespace morvik
