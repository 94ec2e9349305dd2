/* The floor of the side-by-side benchmarks: one GTK 3 window and one
 * WebKitGTK 4.1 view showing a small static page served from memory, with a
 * raw script-message handler that the same page-side bench script calls. It
 * renders as the program does (no GPU compositing, no DMA-BUF renderer).
 *
 *   floor [--automation]
 *
 * Messages to window.webkit.messageHandlers.floor (each answered once):
 *   "source-text:N"   a text of N bytes
 *   "source-base64:N" the base64 text of N bytes
 *   any other text    its length
 *   an ArrayBuffer or typed array  its length in bytes
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title>"
    "<style>body{margin:0;font:16px sans-serif;background:#fafafa;color:#222}"
    "header{background:#1565c0;color:#fff;padding:16px 24px;font-size:20px}"
    "main{padding:24px}</style></head>"
    "<body><header>Floor</header><main><p>One window, one web view, one static page.</p></main></body></html>";

static GtkWidget* g_view;

static void on_page(WebKitURISchemeRequest* request, gpointer user_data) {
    (void)user_data;
    GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
    g_object_unref(body);
}

static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    (void)ucm;
    (void)user_data;
    JSCContext* ctx = jsc_value_get_context(value);
    JSCValue* answer = NULL;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        unsigned long n = 0;
        if (sscanf(s, "source-text:%lu", &n) == 1) {
            char* text = g_malloc(n + 1);
            memset(text, 'x', n);
            text[n] = '\0';
            answer = jsc_value_new_string(ctx, text);
            g_free(text);
        } else if (sscanf(s, "source-base64:%lu", &n) == 1) {
            guchar* bytes = g_malloc(n ? n : 1);
            memset(bytes, 0xa5, n);
            gchar* text = g_base64_encode(bytes, n);
            answer = jsc_value_new_string(ctx, text);
            g_free(text);
            g_free(bytes);
        } else {
            answer = jsc_value_new_number(ctx, (double)strlen(s));
        }
        g_free(s);
    } else if (jsc_value_is_typed_array(value)) {
        answer = jsc_value_new_number(ctx, (double)jsc_value_typed_array_get_size(value));
    } else if (jsc_value_is_array_buffer(value)) {
        answer = jsc_value_new_number(ctx, (double)jsc_value_array_buffer_get_size(value));
    } else {
        answer = jsc_value_new_null(ctx);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static GtkWidget* on_create_view(WebKitAutomationSession* session, gpointer user_data) {
    (void)session;
    (void)user_data;
    return g_view;
}

static void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* session, gpointer user_data) {
    (void)ctx;
    (void)user_data;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Floor");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), NULL);
}

static void on_close(WebKitWebView* view, gpointer user_data) {
    (void)view;
    (void)user_data;
    gtk_main_quit();
}

int main(int argc, char** argv) {
    gboolean automation = argc > 1 && strcmp(argv[1], "--automation") == 0;
    /* The program's renderer settings, so that the floor draws the way it does:
     * no DMA-BUF renderer (set before GTK starts threads) and no GPU compositing. */
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    gtk_init(&argc, &argv);

    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(ctx, "floor", on_page, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "floor");
    if (automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);

    g_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                     "is-controlled-by-automation", automation, NULL));
    g_object_unref(ucm);
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(g_view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(g_view, "close", G_CALLBACK(on_close), NULL);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(win), 1024, 768);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), g_view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), "floor://localhost/");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
