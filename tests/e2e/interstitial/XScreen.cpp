/*
 * Drives and observes an X display: finds, focuses, unmaps, maps and closes another program's
 * windows, fakes pointer and key input, and reads pixels back. Each free function opens its own
 * connection and closes it on return, so callers carry only window ids, rectangles and images from
 * one call to the next. FocusedWindow instead keeps one connection for its whole life. Functions
 * that take a program name go through largestWindowOf(). XSync makes the server process the
 * requests before a function returns, but the other program may react later.
 */
#include "XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <memory>

namespace brimvale::e2e {

namespace {

using DisplayHandle = std::unique_ptr<Display, int (*)(Display*)>;

// With a null name Xlib reads DISPLAY at each call, so a setenv beforehand picks the display. On
// failure the handle is null and its deleter does not run.
DisplayHandle open() { return DisplayHandle(XOpenDisplay(nullptr), XCloseDisplay); }

// Compares the whole res_name, case included; res_class plays no part. Xlib allocates both
// strings, so both are freed whatever the outcome.
bool named(Display* display, Window window, const std::string& program) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  bool match = hint.res_name && program == hint.res_name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// The largest mapped top-level window of `program`, and its rectangle in root coordinates.
std::optional<std::pair<Window, ScreenRect>> largestWindowOf(Display* display, const std::string& program) {
  Window root = DefaultRootWindow(display), rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return std::nullopt;
  std::optional<std::pair<Window, ScreenRect>> best;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // Unmapped windows are skipped, so a window hidden by hideWindowOf() can't be found by name
    // again until it is mapped.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (!named(display, children[i], program)) continue;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes' own x and y are relative to the parent and lie outside the border.
    // Translating (0, 0) gives the inside corner in root coordinates, which fits width and height,
    // as they exclude the border.
    XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
    // On equal areas the earlier child stays, which is the lower one in XQueryTree's bottom-to-top
    // order.
    if (!best || attributes.width * attributes.height > best->second.width * best->second.height) {
      best = std::pair{children[i], ScreenRect{x, y, attributes.width, attributes.height}};
    }
  }
  if (children) XFree(children);
  return best;
}

}  // namespace

std::optional<ScreenRect> findWindowOf(const std::string& program) {
  auto display = open();
  if (!display) return std::nullopt;
  auto found = largestWindowOf(display.get(), program);
  if (!found) return std::nullopt;
  return found->second;
}

bool focusWindowOf(const std::string& program) {
  auto display = open();
  if (!display) return false;
  auto found = largestWindowOf(display.get(), program);
  if (!found) return false;
  XSetInputFocus(display.get(), found->first, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  return true;
}

std::optional<unsigned long> hideWindowOf(const std::string& program) {
  auto display = open();
  if (!display) return std::nullopt;
  auto found = largestWindowOf(display.get(), program);
  if (!found) return std::nullopt;
  XUnmapWindow(display.get(), found->first);
  XSync(display.get(), False);
  // The id names a window on the server, so it outlives this connection for as long as the program
  // keeps the window.
  return found->first;
}

bool showWindow(unsigned long window) {
  auto display = open();
  if (!display) return false;
  // True means the request was processed, not that the window has been drawn.
  XMapWindow(display.get(), window);
  XSync(display.get(), False);
  return true;
}

bool askWindowOfToClose(const std::string& program) {
  auto display = open();
  if (!display) return false;
  auto found = largestWindowOf(display.get(), program);
  if (!found) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = found->first;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  // Format 32 makes Xlib read the data as longs, even where a long has 64 bits.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window. The result tells
  // only that the event was sent; the program decides whether to close.
  const bool sent = XSendEvent(display.get(), found->first, False, NoEventMask, &event) != 0;
  XSync(display.get(), False);
  return sent;
}

FocusedWindow::FocusedWindow(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return;
  display_ = display;
  int screen = DefaultScreen(display);
  constexpr int kSize = 64;
  // On a 1280 x 720 screen the corner lands at (1216, 656).
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), DisplayWidth(display, screen) - kSize,
                                      DisplayHeight(display, screen) - kSize, kSize, kSize, 0, 0,
                                      BlackPixel(display, screen));
  window_ = window;
  // Selected before mapping: otherwise MapNotify could go unreported and the loop below would wait
  // forever.
  XSelectInput(display, window, StructureNotifyMask);
  XMapRaised(display, window);
  XEvent event;
  do XWindowEvent(display, window, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  // The server refuses focus to a window that isn't viewable, hence the wait for MapNotify first.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // Read back from the server, since a focus request returns no result of its own.
  ok_ = focus == window;
}

FocusedWindow::~FocusedWindow() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  if (window_) XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

bool clickAt(int x, int y) {
  auto display = open();
  if (!display) return false;
  // Button events happen wherever the pointer is, so it moves first; -1 means the screen it is
  // already on.
  XTestFakeMotionEvent(display.get(), -1, x, y, 0);
  XTestFakeButtonEvent(display.get(), 1, True, 0);
  XTestFakeButtonEvent(display.get(), 1, False, 0);
  XSync(display.get(), False);
  return true;
}

bool pressKey(const std::string& keysym) {
  auto display = open();
  if (!display) return false;
  KeySym symbol = XStringToKeysym(keysym.c_str());
  KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display.get(), symbol);
  // Zero is never a real keycode: it covers both an unknown name and a keysym that no key on this
  // keyboard produces.
  if (code == 0) return false;
  XTestFakeKeyEvent(display.get(), code, True, 0);
  XTestFakeKeyEvent(display.get(), code, False, 0);
  XSync(display.get(), False);
  return true;
}

std::optional<ScreenImage> capture(const ScreenRect& rect) {
  auto display = open();
  if (!display || rect.width <= 0 || rect.height <= 0) return std::nullopt;
  XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), rect.x, rect.y,
                            static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  ScreenImage out;
  out.width = rect.width;
  out.height = rect.height;
  // Rows are packed without padding, which pixel() and savePNG() rely on.
  out.rgb.reserve(static_cast<std::size_t>(rect.width) * rect.height * 3);
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      unsigned long value = XGetPixel(image, x, y);
      // Xvfb's default visual: 8 bits each of red, green and blue in the masks' order.
      for (unsigned long mask : {image->red_mask, image->green_mask, image->blue_mask}) {
        int shift = 0;
        // Moves the mask down to bit 0, counting the steps: 0xff0000 becomes 0xff with shift 16,
        // so 0x1d6b48 yields red 0x1d. The mask is a copy, so the next pixel starts afresh.
        while (mask && !(mask & 1)) {
          mask >>= 1;
          ++shift;
        }
        // Scales the channel to 0-255 by its largest value; an empty mask gives 0 rather than a
        // division by zero.
        out.rgb.push_back(static_cast<std::uint8_t>(((value >> shift) & mask) * 255 / (mask ? mask : 1)));
      }
    }
  }
  XDestroyImage(image);
  return out;
}

std::array<int, 3> ScreenImage::pixel(int x, int y) const {
  // No bounds check: x and y must lie inside the image. At width 10, (3, 2) starts at byte 69.
  const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool ScreenImage::savePNG(const std::string& path) const {
  // The pixbuf borrows rgb without copying or owning it, so the vector must stay unchanged until
  // the unref.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  if (!pixbuf) return false;
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace brimvale::e2e
