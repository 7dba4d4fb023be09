// The baseline of the shell benchmark: the smallest WebKitGTK program that opens a window
// and loads an empty page from a custom scheme. It prints the wall-clock time at which the
// page's first script was asked for and the time its first frame was drawn, and exits then
// (given "--stay", it stays open, idle, for the memory measure).
#include <cstdio>
#include <ctime>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool stay_open = false;

void serve(WebKitURISchemeRequest* request, gpointer)
{
    static const char page[] = "<!doctype html><html><head><script src=\"/first.js\"></script></head><body></body></html>";
    // The first frame: a task queued from the first animation frame's callback runs once
    // that frame has been handed to the compositor.
    static const char script[] = "document.title = 'first-script';"
                                 "requestAnimationFrame(() => setTimeout(() => { document.title = 'first-frame'; }, 0));";
    std::string path = webkit_uri_scheme_request_get_path(request);
    bool is_script = path == "/first.js";
    if (is_script) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        std::printf("first-script unix_ms=%lld\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
        std::fflush(stdout);
    }
    const char* body = is_script ? script : page;
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::char_traits<char>::length(body)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::char_traits<char>::length(body)),
        is_script ? "text/javascript" : "text/html");
    g_object_unref(stream);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer)
{
    const char* title = webkit_web_view_get_title(view);
    if (title && std::string(title) == "first-frame") {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        std::printf("first-frame unix_ms=%lld\n", static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
        std::fflush(stdout);
        if (!stay_open)
            gtk_main_quit();
    }
}

}

int main(int argc, char** argv)
{
    if (!gtk_init_check(&argc, &argv))
        return 1;
    stay_open = argc > 1 && std::string(argv[1]) == "--stay";
    WebKitWebContext* context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1380, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "bench://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
