/*
 * Lists the root window's direct children over an X connection opened and closed within each call,
 * copying the viewable ones into plain values that outlive it.
 */
#include "e2e/addata/TopLevels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brimvale::e2e {

std::string TopLevel::describe() const {
  // Size then position, as in 320x50+10+20; a negative x of -5 prints as +-5.
  return "window " + std::to_string(id) + " \"" + name + "\" " + std::to_string(width) + "x" + std::to_string(height) +
         "+" + std::to_string(x) + "+" + std::to_string(y);
}

std::vector<TopLevel> mappedTopLevels() {
  std::vector<TopLevel> found;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return found;
  Window root = DefaultRootWindow(display), rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      // A window can vanish after XQueryTree listed it: the call then returns zero and the window
      // is skipped, provided the process has an X error handler that does not exit, as Xlib's
      // default does.
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      TopLevel window{children[i], attributes.x, attributes.y, attributes.width, attributes.height, ""};
      XClassHint hint{};
      if (XGetClassHint(display, children[i], &hint)) {
        // Copied before the XFree calls below, since Xlib allocates both strings for the caller to
        // release.
        if (hint.res_name) window.name = hint.res_name;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      found.push_back(window);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

}  // namespace brimvale::e2e
