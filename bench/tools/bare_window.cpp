// The start-up benchmark's anchor: the least a GTK 3 + WebKitGTK 4.1 program needs to show the
// client's page. One window of the client's size, one web view, the page's three files served from
// the page's build folder (TOLVAREN_PAGE_DIR, the files the client embeds) on the page's own scheme
// and origin, and nothing else: no core, no IPC scheme (the page's commands fail there, as they would
// with no core behind it), no plugins. Its view is set up for automation as the development client's
// is, so that neither pays for what the other does not.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string const g_folder = TOLVAREN_PAGE_DIR;
WebKitWebView* g_view = nullptr;

char const* mime_type_of(std::string const& path)
{
    auto ends_with = [&](char const* suffix) {
        auto const length = std::strlen(suffix);
        return path.size() >= length && path.compare(path.size() - length, length, suffix) == 0;
    };
    if (ends_with(".html"))
        return "text/html";
    if (ends_with(".js"))
        return "text/javascript";
    if (ends_with(".css"))
        return "text/css";
    return "application/octet-stream";
}

void serve_file(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request) ?: "";
    gchar* contents = nullptr;
    gsize length = 0;
    if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos
        || !g_file_get_contents((g_folder + path).c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_type_of(path));
    g_object_unref(stream);
}

WebKitWebView* hand_view_to_automation(WebKitAutomationSession*, gpointer)
{
    return g_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tolvaren-bare-window");
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_view_to_automation), nullptr);
}

// The same kind of profile as the client's: persistent, under the user's data and cache folders.
WebKitWebContext* build_web_context()
{
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "tolvaren-bare-window", "webview", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "tolvaren-bare-window", "webview", nullptr);
    WebKitWebsiteDataManager* data_manager
        = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    auto* context
        = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr));
    g_object_unref(data_manager);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tolvaren");
    webkit_web_context_register_uri_scheme(context, "tolvaren", serve_file, nullptr, nullptr);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    return context;
}

} // namespace

int main()
{
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    WebKitWebContext* context = build_web_context();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(g_view, "tolvaren://localhost/index.html");
    gtk_main();
    return 0;
}
