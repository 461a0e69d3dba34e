#pragma once
// What a desktop's window manager puts on the X display for its clients to find: a check window
// named on the root window. Without one (a bare Xvfb), GTK asks the X server whether a window
// manager has come each time it paints a frame and waits for the answer, which takes tens of
// milliseconds while the server is busy drawing: a stall of the test display, not of the app.
// The bench puts a check window up for as long as this object lives.
#include <memory>

namespace brimvale::bench {

class WindowManagerCheck {
public:
  WindowManagerCheck();  // on $DISPLAY
  ~WindowManagerCheck();
  WindowManagerCheck(const WindowManagerCheck&) = delete;
  WindowManagerCheck& operator=(const WindowManagerCheck&) = delete;
  bool ok() const { return state_ != nullptr; }

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brimvale::bench
