#pragma once
// A touchscreen's touch as GDK delivers one, handed to a real widget: the test display has no
// touchscreen of its own.
#include <gtk/gtk.h>

#include <cstdint>

namespace brimvale::testing {

// One event (GDK_TOUCH_BEGIN, _UPDATE, _END or _CANCEL) of finger `finger`'s touch at (x, y) in
// the widget's window. `emulatesPointer`: the touch is the one the toolkit may also deliver as
// pointer events (a first finger), as GDK marks it.
inline void sendTouch(GtkWidget* widget, GdkEventType type, std::uintptr_t finger, bool emulatesPointer, double x,
                      double y, guint32 time) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkEvent* event = gdk_event_new(type);
  event->touch.window = GDK_WINDOW(g_object_ref(window));
  event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
  event->touch.emulating_pointer = emulatesPointer;
  event->touch.x = x;
  event->touch.y = y;
  event->touch.time = time;
  int rootX = 0, rootY = 0;
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &rootX, &rootY);
  event->touch.x_root = rootX;
  event->touch.y_root = rootY;
  GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gdk_event_set_device(event, device);
  gdk_event_set_source_device(event, device);
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

}  // namespace brimvale::testing
