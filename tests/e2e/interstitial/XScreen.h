#pragma once
// Real pointer input on the display the test and the app share (XTest), for whole-app runs.
// Kept apart: the X11 headers' macros clash with C++.
#include <optional>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::e2e {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The largest mapped top-level window whose class hint names `program` (its res_name), in root
// coordinates; nothing when the display cannot be opened or no such window is mapped.
std::optional<ScreenRect> findWindowOf(const std::string& program);
// A left click at (x, y) of the root window. False when the display cannot be opened.
bool clickAt(int x, int y);
// Gives the keyboard focus to the largest mapped top-level window of `program`. False when the
// display cannot be opened or there is no such window.
bool focusWindowOf(const std::string& program);
// Presses and releases the key named `keysym` (an X keysym name such as "Escape"), as the
// keyboard would: it goes to the window that has the keyboard focus (without a window manager,
// the window under the pointer). False when the display cannot be opened or the name is unknown.
bool pressKey(const std::string& keysym);

// Takes the largest mapped top-level window of `program` off the screen (unmapped, as
// minimising it does) and returns it; nothing when the display cannot be opened or there is no
// such window. showWindow() maps it again.
std::optional<unsigned long> hideWindowOf(const std::string& program);
bool showWindow(unsigned long window);
// Asks the largest mapped top-level window of `program` to close, as a window manager's close
// button does (WM_DELETE_WINDOW). False when the display cannot be opened or there is no such
// window.
bool askWindowOfToClose(const std::string& program);

// A small plain window of the test's own in the bottom right corner of `display` (empty:
// DISPLAY) that holds the keyboard focus while it lives, as another application's window would.
class FocusedWindow {
public:
  explicit FocusedWindow(const std::string& display = "");
  ~FocusedWindow();
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;
  // Mapped and holding the focus.
  bool ok() const { return ok_; }

private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool ok_ = false;
};

// What the display shows in a rectangle of the root window, as 8-bit RGB rows.
struct ScreenImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // (x, y) relative to the rectangle's corner.
  std::array<int, 3> pixel(int x, int y) const;
  // False when the file cannot be written.
  bool savePNG(const std::string& path) const;
};
// Nothing when the display cannot be opened or the rectangle leaves the screen.
std::optional<ScreenImage> capture(const ScreenRect& rect);

}  // namespace brimvale::e2e
