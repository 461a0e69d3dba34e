/*
 * Turns window-relative positions into root-window ones and queues XTest events on the window's
 * own display connection, flushing after each gesture because Xlib may otherwise hold requests in
 * its buffer.
 */
#include "XInput.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace brimvale::testing {

void xClick(GdkWindow* window, int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  // Screen -1 means the one the pointer is on. With the window's origin at (100, 50), a click at
  // (5, 7) lands at (105, 57).
  XTestFakeMotionEvent(display, -1, ox + x, oy + y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
}

void xPress(GdkWindow* window, int x, int y) {
  xMove(window, x, y);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XTestFakeButtonEvent(display, 1, True, 0);
  XFlush(display);
}

void xMove(GdkWindow* window, int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XTestFakeMotionEvent(display, -1, ox + x, oy + y, 0);
  XFlush(display);
}

void xRelease(GdkWindow* window) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
}

void xKey(GdkWindow* window, unsigned long keysym) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  // XTest takes keycodes, not keysyms. No modifier is pressed here.
  KeyCode code = XKeysymToKeycode(display, keysym);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  XFlush(display);
}

}  // namespace brimvale::testing
