#include "e2e/addata/TopLevels.h"

#include <X11/Xlib.h>

namespace brimvale::e2e {

int mappedTopLevels() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  Window root = DefaultRootWindow(display), rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int mapped = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) ++mapped;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return mapped;
}

}  // namespace brimvale::e2e
