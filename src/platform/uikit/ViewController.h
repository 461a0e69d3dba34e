#pragma once
// Manages one root view. The view is made on first use of view(), sized to the window the
// controller is root of (or the screen), and then viewDidLoad() runs once. Main thread only.
//
// Modal presentation: a controller presents another over its window, on a layer above the root
// view (the game) that takes all input while it is up; dismissal takes the layer away again.
// The presenting controller holds the presented one until it is dismissed. Order of calls:
//   present:  presented viewWillAppear -> (next main-loop turn) viewDidAppear -> completion
//   dismiss:  presented viewWillDisappear -> (next turn) layer removed, viewDidDisappear -> completion
// Completions always run, also when the request cannot be carried out (it is logged).
#include <functional>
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

  // Appearance, as modal presentation shows and hides this controller's view.
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  // Whenever the view's frame has changed (a presenter placed it, or it followed the window's
  // size), before anything is drawn at the new size: subviews that follow the view's bounds are
  // placed here.
  virtual void viewWillLayoutSubviews() {}

  // Shows an alert above this controller's window. The alert stays alive until answered.
  void presentAlert(const std::shared_ptr<AlertController>& alert);

  // ---- modal presentation ----
  // Shows `controller` full screen over this controller's window. A controller that already
  // presents one passes the request up to the last controller of its chain.
  virtual void presentViewControllerAnimatedCompletion(std::shared_ptr<ViewController> controller,
                                                       bool animated,
                                                       std::function<void()> completion = {});
  // Dismisses the controller this one presents; on a controller that presents none, asks the
  // controller that presented it.
  virtual void dismissViewControllerAnimatedCompletion(bool animated,
                                                       std::function<void()> completion = {});
  ViewController* presentedViewController() const { return presented_.get(); }
  ViewController* presentingViewController() const { return presenting_; }
  // True from the start of a presentation (dismissal) through viewDidAppear (viewDidDisappear).
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }

  // The window this controller is root of, or the window of the controller presenting it, or
  // nullptr.
  Window* window() const;

private:
  friend class Window;
  std::unique_ptr<View> view_;
  Window* window_ = nullptr;
  std::shared_ptr<ViewController> presented_;
  ViewController* presenting_ = nullptr;  // outlives this controller's presentation
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
  std::shared_ptr<const void> alive_ = std::make_shared<char>(0);
};

}  // namespace brimvale::uikit
