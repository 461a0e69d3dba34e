/*
 * Moves the X pointer and keyboard focus over a connection opened for each call, while
 * KeyboardHolder keeps one connection open for as long as its window lives. The server may refuse
 * a focus request, so both focus paths sync and then read the focus back. Xlib's default handler
 * ends the process on an error, so tolerateVanishingWindows must run before calls that may name a
 * vanished window.
 */
#include "XPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace brimvale::e2e {

namespace {

using PointerDisplay = std::unique_ptr<Display, int (*)(Display*)>;

PointerDisplay openPointerDisplay() { return PointerDisplay(XOpenDisplay(nullptr), XCloseDisplay); }

XErrorHandler& earlierHandler() {
  static XErrorHandler handler = nullptr;
  return handler;
}

// A window that is gone (BadWindow), or not viewable any more when it gets the focus (BadMatch).
int ignoreVanishedWindows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadMatch) return 0;
  return earlierHandler() ? earlierHandler()(display, error) : 0;
}

}  // namespace

void tolerateVanishingWindows() {
  XErrorHandler earlier = XSetErrorHandler(ignoreVanishedWindows);
  // On a repeated call the earlier handler is this one; storing it would make it call itself
  // endlessly on other errors.
  if (earlier != ignoreVanishedWindows) earlierHandler() = earlier;
}

bool movePointerTo(int x, int y) {
  auto display = openPointerDisplay();
  if (!display) return false;
  XTestFakeMotionEvent(display.get(), -1, x, y, 0);
  XSync(display.get(), False);
  return true;
}

bool focusWindow(unsigned long window) {
  auto display = openPointerDisplay();
  if (!display) return false;
  XWindowAttributes attributes;
  // Focusing a window that is not viewable is a BadMatch error, hence the check first.
  bool ok = XGetWindowAttributes(display.get(), window, &attributes) && attributes.map_state == IsViewable;
  if (ok) XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  return ok && focus == window;
}

KeyboardHolder::KeyboardHolder() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  display_ = display;
  int screen = DefaultScreen(display);
  constexpr int kSize = 48;
  // On a 1280 by 800 screen the window starts at 1232, 752.
  window_ = XCreateSimpleWindow(display, RootWindow(display, screen), DisplayWidth(display, screen) - kSize,
                                DisplayHeight(display, screen) - kSize, kSize, kSize, 0, 0, BlackPixel(display, screen));
  // Selected before mapping, or MapNotify could be missed and the loop below would wait forever.
  XSelectInput(display, window_, StructureNotifyMask);
  XMapRaised(display, window_);
  XEvent event;
  do XWindowEvent(display, window_, StructureNotifyMask, &event);
  while (event.type != MapNotify);
}

KeyboardHolder::~KeyboardHolder() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

bool KeyboardHolder::take() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return false;
  XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  XSync(display, False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  return focus == window_;
}

}  // namespace brimvale::e2e
