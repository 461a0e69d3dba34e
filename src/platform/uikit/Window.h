#pragma once
// A top-level window that covers the screen and shows its root view controller's view.
#include <memory>
#include <vector>

#include "uikit/Geometry.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkGesture GtkGesture;

namespace brimvale::uikit {

class View;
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
  // The window's current size: its allocation once shown, else its bounds.
  Size size() const;

  // Layers above the root view, newest on top; each fills the window. A layer that takes input
  // catches every pointer and key event while it is up, so nothing below it gets any; a
  // pass-through layer itself takes no input (what is below gets it) while its subviews that
  // have their own input windows (web views, buttons) still do. The view must stay alive until
  // it is removed.
  void addLayer(View& view, bool takesInput);
  void removeLayer(View& view);
  bool hasLayer(const View& view) const;

private:
  struct Layer;
  Layer* topInputLayer() const;

  GtkWindow* window_;
  GtkWidget* overlay_;      // root view as the main child, layers above it
  GtkGesture* pressWatch_;  // sees every button press and touch first, takes none
  std::vector<std::unique_ptr<Layer>> layers_;
  Rect bounds_;
  std::shared_ptr<ViewController> root_;
};

}  // namespace brimvale::uikit
