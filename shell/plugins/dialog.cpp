// The page's dialog plugin: message boxes modal to the main window. The reply
// names the chosen button in English ("Yes", "No", "Ok", "Cancel") whatever the
// desktop's language, so the page's confirmations compare it safely.
#include <gtk/gtk.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "shell/dialog_guard.hpp"
#include "shell/guard.hpp"
#include "log/log.hpp"
#include "shell/native.hpp"
#include "shell/plugins/call_args.hpp"
#include "shell/plugins/command_table.hpp"
#include "shell/plugins/factories.hpp"

namespace tez::shell::plugins {
namespace {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };

struct Pending {
    ReplySender reply;
    Buttons buttons;
    std::string title;
    NativeDialogOpen open;  // until the dialog is destroyed, which frees this
};

const char* answer_for(int response, Buttons b) {
    switch (response) {
        case GTK_RESPONSE_YES: return "Yes";
        case GTK_RESPONSE_NO: return "No";
        case GTK_RESPONSE_OK: return "Ok";
        case GTK_RESPONSE_CANCEL: return "Cancel";
        default: break;
    }
    // Closed without a button (Escape, the window's close): the safe answer.
    switch (b) {
        case Buttons::Ok: return "Ok";
        case Buttons::OkCancel: return "Cancel";
        case Buttons::YesNo: return "No";
        case Buttons::YesNoCancel: return "Cancel";
    }
    return "Cancel";
}

void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    p->reply(CommandReply::success(answer_for(response, p->buttons)));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Test seam, only under --automation: TEZ_TEST_DIALOG_ANSWERS ("Yes,No,Ok")
// answers the next dialogs in turn once each is on screen, through the
// dialog's own response, so the page's whole path through the real plugin
// command is exercised.
std::mutex answers_mu;
std::deque<std::string>& test_answers() {
    static std::deque<std::string> q = [] {
        std::deque<std::string> out;
        const char* env = automation() ? std::getenv("TEZ_TEST_DIALOG_ANSWERS") : nullptr;
        if (env != nullptr) {
            std::string s = env, cur;
            for (char c : s + ",") {
                if (c == ',') {
                    if (!cur.empty()) out.push_back(cur);
                    cur.clear();
                } else {
                    cur += c;
                }
            }
        }
        return out;
    }();
    return q;
}

gboolean answer_now(gpointer data) {
    auto* d = GTK_DIALOG(data);
    const std::string a = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "tez-test-answer"));
    const int id = a == "Yes" ? GTK_RESPONSE_YES : a == "No" ? GTK_RESPONSE_NO : a == "Ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
    gtk_dialog_response(d, id);
    g_object_unref(d);
    return G_SOURCE_REMOVE;
}

// The labels of a message dialog's text.
std::vector<GtkLabel*> message_labels(GtkMessageDialog* d) {
    std::vector<GtkLabel*> out;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(d)));
    for (GList* k = kids; k != nullptr; k = k->next)
        if (GTK_IS_LABEL(k->data)) out.push_back(GTK_LABEL(k->data));
    g_list_free(kids);
    return out;
}

// The page's text may hold one long word (a host of many characters): it
// wraps inside words at a bounded width, and past kMaxLines lines is cut in
// its middle, so the dialog fits the screen with both ends of the text and
// the buttons in sight.
constexpr int kMaxWidthChars = 60;
constexpr int kMaxLines = 12;
void bound_text(GtkMessageDialog* d) {
    for (GtkLabel* l : message_labels(d)) {
        // A hyphen at a break inside a host would read as part of the name.
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
        gtk_label_set_attributes(l, attrs);
        pango_attr_list_unref(attrs);
        gtk_label_set_line_wrap(l, TRUE);
        gtk_label_set_line_wrap_mode(l, PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(l, kMaxWidthChars);
        gtk_label_set_ellipsize(l, PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_lines(l, kMaxLines);
    }
}

void on_mapped(GtkWidget* w, gpointer) {
    if (automation()) {
        // What a test cannot see from outside: how the text was laid out.
        for (GtkLabel* l : message_labels(GTK_MESSAGE_DIALOG(w))) {
            PangoLayout* layout = gtk_label_get_layout(l);
            if (gtk_label_get_text(l)[0] == '\0') continue;
            log::debug("helper", "Dialog \"{}\" shows its text in {} lines{}", gtk_window_get_title(GTK_WINDOW(w)),
                       pango_layout_get_line_count(layout), pango_layout_is_ellipsized(layout) ? ", cut short" : "");
        }
    }
    std::string answer;
    {
        std::lock_guard lock(answers_mu);
        auto& q = test_answers();
        if (q.empty()) return;
        answer = q.front();
        q.pop_front();
    }
    log::debug("helper", "Test seam answers dialog \"{}\" with {}", gtk_window_get_title(GTK_WINDOW(w)), answer);
    g_object_set_data_full(G_OBJECT(w), "tez-test-answer", g_strdup(answer.c_str()), g_free);
    g_idle_add(TEZ_GUARDED(answer_now), g_object_ref(w));
}

void message(PluginCall& call) {
    require_main_thread("dialog message");
    auto text = string_arg(call, "message");
    if (!text) return call.fail(text.error());
    const Json& a = call.args();
    auto str_or = [&](const char* key, std::string fallback) {
        auto it = a.find(key);
        return it != a.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    const std::string title = str_or("title", context().identity.product_name);
    const std::string kind = str_or("kind", "info");
    const std::string btns = str_or("buttons", "Ok");

    GtkMessageType type = GTK_MESSAGE_INFO;
    if (kind == "warning") type = GTK_MESSAGE_WARNING;
    else if (kind == "error") type = GTK_MESSAGE_ERROR;
    else if (kind != "info") return call.fail(invalid_arg(call, "kind", "expected info, warning or error"));

    Buttons b;
    GtkButtonsType gb = GTK_BUTTONS_NONE;
    if (btns == "Ok") b = Buttons::Ok, gb = GTK_BUTTONS_OK;
    else if (btns == "OkCancel") b = Buttons::OkCancel, gb = GTK_BUTTONS_OK_CANCEL;
    else if (btns == "YesNo") b = Buttons::YesNo, gb = GTK_BUTTONS_YES_NO;
    else if (btns == "YesNoCancel") b = Buttons::YesNoCancel;
    else return call.fail(invalid_arg(call, "buttons", "expected Ok, OkCancel, YesNo or YesNoCancel"));

    // Over the window that asked.
    GtkWindow* parent = native_window(call.window);
    GtkWidget* d = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type, gb, "%s", text->c_str());
    if (b == Buttons::YesNoCancel) {
        // GTK has no such button set; its stock captions keep the desktop's language.
        gtk_dialog_add_buttons(GTK_DIALOG(d), g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                               g_dgettext("gtk30", "_No"), GTK_RESPONSE_NO, g_dgettext("gtk30", "_Yes"), GTK_RESPONSE_YES,
                               nullptr);
    }
    bound_text(GTK_MESSAGE_DIALOG(d));
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    if (!parent) gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    auto* pending = new Pending{call.reply, b, title};
    g_signal_connect_data(d, "response", G_CALLBACK(TEZ_GUARDED(on_response)), pending,
                          [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
    g_signal_connect(d, "map", G_CALLBACK(TEZ_GUARDED(on_mapped)), nullptr);
    gtk_window_present(GTK_WINDOW(d));
}

void open_dialog(PluginCall& call) {
    require_main_thread("dialog open");
    const Json& a = call.args();
    auto dir = a.find("directory");
    if (dir == a.end() || !dir->is_boolean() || !dir->get<bool>())
        return call.fail("file dialogs are not available; only the folder picker is");
    auto& pick = app().desktop.pick_folder;
    if (!pick) return call.fail("the folder picker is not available");
    std::string title;
    if (auto t = a.find("title"); t != a.end() && t->is_string()) title = t->get<std::string>();
    std::optional<std::filesystem::path> start;
    if (auto p = a.find("defaultPath"); p != a.end() && p->is_string()) {
        if (auto st = path_text_ok(call, "defaultPath", p->get<std::string>()); !st) return call.fail(st.error());
        start = p->get<std::string>();
    }
    pick(title, start, [reply = call.reply](Result<std::optional<std::filesystem::path>> r) {
        if (!r) return reply(CommandReply::failure(r.error()));
        reply(CommandReply::success(*r ? Json(r->value().string()) : Json(nullptr)));
    });
}

const Command<> kCommands[] = {
    {"message", message},
    {"open", open_dialog},
    {"save", [](PluginCall& c) { c.fail("file dialogs are not available; only the folder picker is"); }},
};

}  // namespace

Plugin dialog_plugin() {
    return Plugin{"dialog", {}, [](PluginCall& call) {
                      return run_command(kCommands, call);
                  }};
}

}  // namespace tez::shell::plugins
