/*
 * Puts up a small off-screen window as the window manager's check window and takes it down again.
 * The constructor opens an X connection of its own, which the state holds with the window until
 * the destructor. If the display can't be opened the state stays null, so ok() is false and the
 * destructor does nothing.
 */
#include "WindowManagerCheck.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brimvale::bench {

struct WindowManagerCheck::State {
  Display* display = nullptr;
  Window window = 0;
};

WindowManagerCheck::WindowManagerCheck() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const Window root = DefaultRootWindow(display);
  const Window window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  auto* self = reinterpret_cast<const unsigned char*>(&window);
  // Both the root and the window name the window: a client follows the root's property and expects
  // the window to name itself, which tells a live window manager from a stale id.
  XChangeProperty(display, root, check, XA_WINDOW, 32, PropModeReplace, self, 1);
  XChangeProperty(display, window, check, XA_WINDOW, 32, PropModeReplace, self, 1);
  const char title[] = "bench";
  XChangeProperty(display, window, name, XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
  // It supports nothing beyond its name: in particular not the frame-drawn messages, which a
  // client would then wait for.
  XChangeProperty(display, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&name),
                  1);
  // Without this the requests could still sit in Xlib's buffer when a client started next looks
  // for them.
  XSync(display, False);
  state_ = std::make_unique<State>(State{display, window});
}

WindowManagerCheck::~WindowManagerCheck() {
  if (!state_) return;
  Display* display = state_->display;
  const Window root = DefaultRootWindow(display);
  XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
  XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False));
  XDestroyWindow(display, state_->window);
  XCloseDisplay(display);
}

}  // namespace brimvale::bench
