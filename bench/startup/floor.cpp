// The floor: the least a program can do to show the start page in a WebKitGTK window. One window, one
// web view, the page's HTML handed over directly. Prints "loaded" when the page has finished loading.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::ifstream in(VINTREL_START_PAGE);
    std::stringstream html;
    html << in.rdbuf();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) {
                             std::puts("loaded");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.str().c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
}
