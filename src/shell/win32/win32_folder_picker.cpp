#include "shell/win32/win32_folder_picker.hpp"

#include <shobjidl.h>

#include <future>
#include <memory>

#include "platform/win32/win32_text.hpp"
#include "shell/win32/ui_thread.hpp"

namespace morvik {
namespace {

std::optional<std::string> show_dialog(HWND parent, const std::string& title) {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(&dialog)))) {
    return std::nullopt;  // no picker can be shown: the page hears "cancelled"
  }
  std::optional<std::string> chosen;
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options))) {
    (void)dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  }
  (void)dialog->SetTitle(win32::widen(title).c_str());
  if (SUCCEEDED(dialog->Show(parent))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      LPWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
        chosen = win32::narrow(path);
        CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  return chosen;
}

}  // namespace

std::optional<std::string> Win32FolderPicker::pick_folder(const std::string& title) {
  // One question at a time: a second call while the dialog is up answers "cancelled".
  if (m_showing.exchange(true)) return std::nullopt;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{m_showing};
  if (std::this_thread::get_id() == m_ui_thread) return show_dialog(m_parent.load(), title);
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = answer->get_future();
  post_to_ui([this, title, answer] { answer->set_value(show_dialog(m_parent.load(), title)); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the window closed before the dialog could be shown
  }
}

}  // namespace morvik
