#pragma once
// A key as GTK gets it from the display for a window: a press and a release, with the keyboard as
// their device and the key's hardware code, handed to GTK at once (no turn of the main loop runs
// before it is handled).
#include <gtk/gtk.h>

namespace brimvale::ads {

inline void pressKeyFromDisplay(GtkWidget* toplevel, guint keyval) {
  GdkWindow* target = gtk_widget_get_window(toplevel);
  GdkDisplay* display = gdk_window_get_display(target);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

}  // namespace brimvale::ads
