// The smallest honest host of the demo game, for comparison with the real app: one window, one
// WebKitGTK view with default settings, the game's files served by the same HTTP server on the
// loopback address, and the game's eight script-message names registered (doing nothing). It
// prints "loading" on a line of its own as it asks for the game's page, "loaded" when the page
// posts "loaded", and runs until it is ended.
//   bench_bare_game_host WWW_FOLDER
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "server/HttpHandlers.h"
#include "server/HttpServer.h"

using namespace brimvale;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WWW_FOLDER\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "needs a display\n");
    return 1;
  }
  server::HttpServer server;
  server["/games/(.+)"] = server::HttpHandlers::fileServer(argv[1]);
  server.startServer(0);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  for (const char* name : {"modal", "push", "postScore", "showRank", "moreGames", "rate", "removeAd"}) {
    webkit_user_content_manager_register_script_message_handler(manager, name);
  }
  webkit_user_content_manager_register_script_message_handler(manager, "loaded");
  g_signal_connect(manager, "script-message-received::loaded",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::printf("loaded\n");
                     std::fflush(stdout);
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The size of the screen, as the app's window has: without a window manager (a bare X server)
  // the request to go full screen below is not acted on, and the window would keep GTK's
  // default of 200 x 200, a game a fraction of the app's to draw and to hold.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
  }
  gtk_window_fullscreen(GTK_WINDOW(window));  // as the app shows the game
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/games/index.html";
  std::printf("loading\n");
  std::fflush(stdout);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_main();
  server.stopServer();
  return 0;
}
