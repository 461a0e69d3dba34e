#include "uikit/Exposure.h"

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace brimvale::uikit {

#ifdef GDK_WINDOWING_X11
namespace {

// Runs before GDK turns the event into a redraw of the uncovered area: the whole window is marked
// first, so that one full redraw follows.
GdkFilterReturn onNativeEvent(GdkXEvent* native, GdkEvent*, gpointer data) {
  const XEvent* event = static_cast<const XEvent*>(native);
  // The last of a series of rectangles for one uncovering.
  if (event->type == Expose && event->xexpose.count == 0) gtk_widget_queue_draw(GTK_WIDGET(data));
  return GDK_FILTER_CONTINUE;
}

void onRealize(GtkWidget* window, gpointer) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native && GDK_IS_X11_WINDOW(native)) gdk_window_add_filter(native, onNativeEvent, window);
}

void onUnrealize(GtkWidget* window, gpointer) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native && GDK_IS_X11_WINDOW(native)) gdk_window_remove_filter(native, onNativeEvent, window);
}

}  // namespace
#endif

void redrawWholeWhenExposed(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  g_signal_connect(window, "realize", G_CALLBACK(onRealize), nullptr);
  g_signal_connect(window, "unrealize", G_CALLBACK(onUnrealize), nullptr);
  if (gtk_widget_get_realized(window)) onRealize(window, nullptr);
#else
  (void)window;
#endif
}

}  // namespace brimvale::uikit
