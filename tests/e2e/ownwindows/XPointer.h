#pragma once
// Moving the pointer and the keyboard focus on the display named by DISPLAY, for whole-app runs.
// Kept apart: the X11 headers' macros clash with C++.

namespace brimvale::e2e {

// Moves the pointer to (x, y) of the root window, clicking nothing. False when the display
// cannot be opened.
bool movePointerTo(int x, int y);
// Gives the keyboard focus to the window `window` (a top-level window's id); when that window
// goes, the focus goes back to its parent (the root), as a toolkit's own focus request does.
// False when the display cannot be opened or the window is not there.
bool focusWindow(unsigned long window);
// A small plain window of the test's own in the bottom right corner of the display, which takes
// the keyboard focus whenever the test says, as another application's window would.
class KeyboardHolder {
public:
  KeyboardHolder();
  ~KeyboardHolder();
  KeyboardHolder(const KeyboardHolder&) = delete;
  KeyboardHolder& operator=(const KeyboardHolder&) = delete;
  // Gives it the focus; false when the display could not be opened or the focus is elsewhere.
  bool take();

private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

// Makes every X request of this process that names a window which has just gone (the app's
// leaderboard closing while the test lists the windows) fail quietly instead of ending the
// process.
void tolerateVanishingWindows();

}  // namespace brimvale::e2e
