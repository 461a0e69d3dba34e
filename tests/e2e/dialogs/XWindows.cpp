/*
 * Takes a fresh look at the X server on each call: over a connection of its own it walks the root
 * window's direct children and keeps the viewable ones whose resource name matches.
 */
#include "XWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace brimvale::e2e {

namespace {

using DisplayHandle = std::unique_ptr<Display, int (*)(Display*)>;

DisplayHandle openDisplay() { return DisplayHandle(XOpenDisplay(nullptr), XCloseDisplay); }

bool hasResourceName(Display* display, Window window, const std::string& program) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  // Compared before the frees below, since Xlib allocated both strings and the caller must release
  // them.
  bool match = hint.res_name && program == hint.res_name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

}  // namespace

std::optional<std::vector<TopLevelWindow>> mappedWindowsOf(const std::string& program) {
  auto display = openDisplay();
  if (!display) return std::nullopt;
  Window root = DefaultRootWindow(display.get()), rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A failed query gives nullopt too; an empty vector means no window matched.
  if (!XQueryTree(display.get(), root, &rootReturn, &parent, &children, &count)) return std::nullopt;
  std::vector<TopLevelWindow> out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display.get(), children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (!hasResourceName(display.get(), children[i], program)) continue;
    int x = 0, y = 0;
    Window child = 0;
    // Maps the window's inner origin to root coordinates: placed at x 10 with a 2-pixel border, it
    // gives 12.
    XTranslateCoordinates(display.get(), children[i], root, 0, 0, &x, &y, &child);
    out.push_back({children[i], ScreenRect{x, y, attributes.width, attributes.height}});
  }
  if (children) XFree(children);
  return out;
}

}  // namespace brimvale::e2e
