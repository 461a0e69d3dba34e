#pragma once
// Whole redraws for areas the display uncovers. Kept apart: the X11 headers' macros clash with C++.
typedef struct _GtkWidget GtkWidget;

namespace brimvale::uikit {

// From now on, whenever the X server reports part of `window` (a toplevel) uncovered (a window
// over it went away), the whole window is drawn again, not only that part: a web view inside it
// paints only some of a partly uncovered area, so a strip of the window that went away would stay
// over it until something else redraws the page. Nothing happens on other displays (Wayland
// keeps what is under a window).
void redrawWholeWhenExposed(GtkWidget* window);

}  // namespace brimvale::uikit
