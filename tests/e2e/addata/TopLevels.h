#pragma once
// The windows on the display a whole-app test shares with its app, read from the X server.
// Kept apart: the X11 headers' macros clash with C++.

namespace brimvale::e2e {

// How many top-level windows of the display named by DISPLAY are mapped and viewable (a dialog
// an app raises is one more); -1 when the display cannot be opened.
int mappedTopLevels();

}  // namespace brimvale::e2e
