/*
 * Asks for a folder and returns its path, or nothing if the player cancels. The calling thread is
 * compared with the one remembered at construction: the UI thread runs the dialog in a nested
 * loop, while a worker posts it and blocks on a future that the response handler fulfils.
 */
#include "shell/gtk/gtk_folder_picker.hpp"

#include <future>
#include <memory>

#include "shell/gtk/ui_thread.hpp"

namespace morvik {
namespace {

using Answer = std::promise<std::optional<std::string>>;

std::optional<std::string> chosen_folder(GtkFileChooser* chooser) {
  // The name is a fresh allocation that must be freed; it is null when the choice has no local
  // path.
  gchar* name = gtk_file_chooser_get_filename(chooser);
  if (name == nullptr) return std::nullopt;
  std::string folder(name);
  g_free(name);
  return folder;
}

GtkFileChooserNative* make_dialog(GtkWindow* parent, const std::string& title) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);  // one question at a time
  return dialog;
}

}  // namespace

std::optional<std::string> GtkFolderPicker::pick_folder(const std::string& title) {
  if (std::this_thread::get_id() == m_ui_thread) {
    // Called from UI code: a modal run is the only way to answer synchronously.
    GtkFileChooserNative* dialog = make_dialog(m_parent.load(), title);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    auto folder = response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(dialog)) : std::nullopt;
    g_object_unref(dialog);
    return folder;
  }
  // From a worker: show the dialog on the UI thread and wait for the player's answer.
  auto answer = std::make_shared<Answer>();
  auto result = answer->get_future();
  // Capturing this holds because the caller stays blocked in pick_folder until the answer comes.
  post_to_ui([this, title, answer] {
    GtkFileChooserNative* dialog = make_dialog(m_parent.load(), title);
    // A signal carries one raw pointer, so the shared pointer goes on the heap; the closure's
    // destroy callback deletes it.
    auto* held = new std::shared_ptr<Answer>(answer);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto& promise = **static_cast<std::shared_ptr<Answer>*>(data);
          promise.set_value(response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(native)) : std::nullopt);
          g_object_unref(native);
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // This needs a running UI loop; without one the wait would not end.
  return result.get();
}

}  // namespace morvik
