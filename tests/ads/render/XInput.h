#pragma once
// Real pointer and key input through the X server (XTest), delivered to whichever window is on
// top at that point, as a user's would be. Kept apart: the X11 headers' macros clash with C++.
typedef struct _GdkWindow GdkWindow;

namespace brimvale::testing {

// Left click at (x, y) in `window`'s coordinates.
void xClick(GdkWindow* window, int x, int y);
// The left button's parts of a drag, for a test that lets the main loop run between them.
void xPress(GdkWindow* window, int x, int y);
void xMove(GdkWindow* window, int x, int y);
void xRelease(GdkWindow* window);
// Press and release of the key with this X keysym, to the window with the input focus.
void xKey(GdkWindow* window, unsigned long keysym);

}  // namespace brimvale::testing
