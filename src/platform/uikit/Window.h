#pragma once
// A top-level window that covers the screen and shows its root view controller's view.
#include <memory>

#include "uikit/Geometry.h"

typedef struct _GtkWindow GtkWindow;

namespace brimvale::uikit {

class ViewController;

class Window {
public:
  // A window with the given bounds; mainScreenBounds() for a full-screen one.
  explicit Window(Rect bounds);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The geometry of the primary monitor (or 1280×800 when there is none).
  static Rect mainScreenBounds();

  Rect bounds() const { return bounds_; }
  void setRootViewController(std::shared_ptr<ViewController> controller);
  ViewController* rootViewController() const { return root_.get(); }
  // Loads the root controller's view if needed, puts it in the window, shows it full screen.
  void makeKeyAndVisible();

  GtkWindow* native() const { return window_; }

private:
  GtkWindow* window_;
  Rect bounds_;
  std::shared_ptr<ViewController> root_;
};

}  // namespace brimvale::uikit
