#include "folder_picker.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "dialog_guard.hpp"
#include "guard.hpp"
#include "util/glib_ptr.hpp"

namespace tez {
namespace {

using PickResult = Result<std::optional<std::filesystem::path>>;

struct PickerCall {
    GtkFileChooserNative* native = nullptr;
    std::function<void(PickResult)> done;
    shell::NativeDialogOpen open;  // until the chooser answers
};

PickResult chosen_folder(GtkFileChooser* chooser) {
    GRef<GFile> file(gtk_file_chooser_get_file(chooser));
    if (!file) return std::optional<std::filesystem::path>();
    GChars path(g_file_get_path(file.get()));
    if (!path) return err("URL is not a valid path");
    return std::optional<std::filesystem::path>(std::filesystem::path(path.get()));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<PickerCall*>(data);
    PickResult result = response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(dialog))
                                                        : PickResult(std::optional<std::filesystem::path>());
    auto done = std::move(call->done);
    g_object_unref(call->native);
    delete call;
    if (done) done(std::move(result));
}

// The window the chooser belongs to: the active one, else any visible one.
GtkWindow* owner_window() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* visible = nullptr;
    GtkWindow* active = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
        if (visible == nullptr) visible = w;
        if (gtk_window_is_active(w)) active = w;
    }
    g_list_free(all);
    return active != nullptr ? active : visible;
}

}  // namespace

void pick_folder_gtk(const std::string& title, const std::optional<std::filesystem::path>& start,
                     std::function<void(PickResult)> done) {
    GtkWindow* owner = owner_window();
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (start) {
        GRef<GFile> folder(g_file_new_for_path(start->c_str()));
        gtk_file_chooser_set_current_folder_file(chooser, folder.get(), nullptr);
    }
    if (owner != nullptr) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* call = new PickerCall{native, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(TEZ_GUARDED(on_response)), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace tez
