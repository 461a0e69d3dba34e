#pragma once
// Manages one root view. The view is made on first use of view(), sized to the window the
// controller is root of (or the screen), and then viewDidLoad() runs once. Main thread only.
#include <memory>

#include "uikit/View.h"

typedef struct _GtkWindow GtkWindow;

namespace brimvale::uikit {

class AlertController;
class Window;

class ViewController {
public:
  ViewController();
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  View& view();
  bool isViewLoaded() const { return view_ != nullptr; }

  // Called once, right after the root view is made.
  virtual void viewDidLoad() {}
  // Called on the root view controller when the system is short of memory.
  virtual void didReceiveMemoryWarning() {}

  // Shows an alert above this controller's window. The alert stays alive until answered.
  void presentAlert(const std::shared_ptr<AlertController>& alert);

  // The window this controller is root of, or nullptr.
  Window* window() const { return window_; }

private:
  friend class Window;
  std::unique_ptr<View> view_;
  Window* window_ = nullptr;
};

}  // namespace brimvale::uikit
