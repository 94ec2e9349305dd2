/* The raw web view: one GTK window, one WebKitGTK view, one script message
 * handler that answers every message with the text it got. The page runs the
 * benchmark in bench.js and posts its figures as a message starting "done:". */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_msg(WebKitUserContentManager* m, JSCValue* v, WebKitScriptMessageReply* reply, gpointer d) {
    char* s = jsc_value_to_string(v);
    if (strncmp(s, "done:", 5) == 0) {
        puts(s + 5);
        fflush(stdout);
        g_free(s);
        gtk_main_quit();
        return TRUE;
    }
    JSCValue* r = jsc_value_new_string(jsc_value_get_context(v), s);
    g_free(s);
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_msg), NULL);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Bridge floor");
    gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show_all(win);
    gchar* js = NULL;
    if (!g_file_get_contents(argv[1], &js, NULL, NULL)) return 2;
    gchar* html = g_strdup_printf("<!doctype html><html><body><script>%s</script></body></html>", js);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "http://localhost/");
    gtk_main();
    return 0;
}
