/*
 * Implements a view controller's lazily made root view and its modal presentation on GTK.
 * Presented controllers form a chain: each is held by its presenter through a shared pointer and
 * points back with a raw one, which window() follows to find the window they share. Presenting and
 * dismissing each change state at once and finish in a block queued on the main loop, so flags and
 * lifetime tokens are checked again there. While a presented view is up, a size-allocate handler
 * keeps its frame equal to the size GTK gave it.
 */
#include "uikit/ViewController.h"

#include <gtk/gtk.h>

#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/Log.h"
#include "uikit/Alert.h"
#include "uikit/Window.h"

namespace brimvale::uikit {

namespace {

void runLater(std::function<void()> completion) {
  if (completion) dispatch::main().async(std::move(completion));
}

// A presented view fills the window: it follows the size its layer is given.
void followAllocation(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* controller = static_cast<ViewController*>(data);
  if (!controller->isViewLoaded() || controller->view().widget() != widget) return;
  Rect frame = controller->view().frame();
  // Ends the cycle: setFrame() leads to another allocation, which stops here once the sizes agree.
  if (frame.width == allocation->width && frame.height == allocation->height) return;
  // Not during the allocation itself: setting the frame asks for a new size.
  std::weak_ptr<const void> alive = controller->view().lifetime();
  dispatch::main().async([controller, alive, width = allocation->width, height = allocation->height] {
    // The controller is captured raw, but it owns the view, so an unexpired view token means both
    // still exist.
    if (alive.expired()) return;
    controller->view().setFrame({0, 0, double(width), double(height)});
  });
}

// The root view tells its controller when its frame changes, so the controller's layout always
// sees the new bounds.
class RootView : public View {
public:
  RootView(ViewController& controller, Rect frame) : View(frame), controller_(controller) {}

protected:
  void frameDidChange() override { controller_.viewWillLayoutSubviews(); }

private:
  ViewController& controller_;
};

}  // namespace

ViewController::ViewController() = default;

ViewController::~ViewController() {
  // Whatever this controller still shows goes with it, at once and without callbacks.
  for (ViewController* shown = presented_.get(); shown; shown = shown->presented_.get()) {
    if (Window* w = window(); w && shown->isViewLoaded()) {
      w->removeLayer(shown->view());
      g_signal_handlers_disconnect_by_func(shown->view().widget(), reinterpret_cast<gpointer>(followAllocation), shown);
    }
  }
  // Someone else may hold the presented controller, so its raw back pointer must not outlive this
  // object.
  if (presented_) presented_->presenting_ = nullptr;
}

View& ViewController::view() {
  if (!view_) {
    Window* w = window();
    Size size = w ? w->size() : Size{Window::mainScreenBounds().width, Window::mainScreenBounds().height};
    // Stored before viewDidLoad() runs, so an override that calls view() gets this view instead of
    // making another.
    view_ = std::make_unique<RootView>(*this, Rect{0, 0, size.width, size.height});
    viewDidLoad();
  }
  return *view_;
}

Window* ViewController::window() const {
  for (const ViewController* c = this; c; c = c->presenting_) {
    if (c->window_) return c->window_;
  }
  return nullptr;
}

void ViewController::presentAlert(const std::shared_ptr<AlertController>& alert) {
  Window* w = window();
  alert->present(w ? w->native() : nullptr);
}

void ViewController::presentViewControllerAnimatedCompletion(std::shared_ptr<ViewController> controller,
                                                             bool animated, std::function<void()> completion) {
  if (presented_) {
    // If A presents B and B presents C, a request made on A is carried out by C.
    ViewController* top = presented_.get();
    while (top->presented_) top = top->presented_.get();
    top->presentViewControllerAnimatedCompletion(std::move(controller), animated, std::move(completion));
    return;
  }
  Window* w = window();
  if (!controller || controller.get() == this || controller->presenting_ || controller->window_ || !w) {
    foundation::log::error(!w ? "cannot present a view controller: the presenting one is in no window"
                              : "cannot present a view controller that is already on screen");
    runLater(std::move(completion));
    return;
  }
  presented_ = controller;
  // Set before view() is called, because a view loaded there takes its size from window(), which
  // is reached through this link.
  controller->presenting_ = this;
  controller->beingPresented_ = true;
  View& shown = controller->view();
  Size size = w->size();
  shown.setFrame({0, 0, size.width, size.height});
  controller->viewWillAppear(animated);
  w->addLayer(shown, true);
  g_signal_connect(shown.widget(), "size-allocate", G_CALLBACK(followAllocation), controller.get());
  std::weak_ptr<ViewController> weak = controller;
  dispatch::main().async([weak, animated, completion = std::move(completion)] {
    // A dismissal made before this turn has cleared the flag, so viewDidAppear is skipped while
    // the completion still runs.
    if (auto c = weak.lock(); c && c->beingPresented_) {
      c->viewDidAppear(animated);
      c->beingPresented_ = false;
    }
    if (completion) completion();
  });
}

void ViewController::dismissViewControllerAnimatedCompletion(bool animated, std::function<void()> completion) {
  if (!presented_) {
    if (presenting_) {
      presenting_->dismissViewControllerAnimatedCompletion(animated, std::move(completion));
    } else {
      runLater(std::move(completion));
    }
    return;
  }
  std::shared_ptr<ViewController> controller = presented_;
  if (controller->beingDismissed_) {
    // Already leaving: this completion runs after that dismissal's.
    runLater(std::move(completion));
    return;
  }
  // Everything presented above the dismissed controller goes with it, top first.
  std::vector<std::shared_ptr<ViewController>> chain;
  // With B presenting C, dismissing B gives {C, B}; back() is therefore the controller this one
  // presents.
  for (auto c = controller; c; c = c->presented_) chain.insert(chain.begin(), c);
  for (auto& c : chain) {
    c->beingPresented_ = false;
    c->beingDismissed_ = true;
    c->viewWillDisappear(animated);
  }
  std::weak_ptr<const void> presentingAlive = alive_;
  ViewController* presenting = this;
  dispatch::main().async([chain, presenting, presentingAlive, animated, completion = std::move(completion)] {
    for (auto& c : chain) {
      // Must come before the links are cut below: window() finds the window through presenting_.
      // If the presenter died meanwhile, its destructor already took the layers away and this
      // finds no window.
      if (Window* w = c->window(); w && c->isViewLoaded()) {
        w->removeLayer(c->view());
        g_signal_handlers_disconnect_by_func(c->view().widget(), reinterpret_cast<gpointer>(followAllocation), c.get());
      }
    }
    for (auto& c : chain) {
      c->presented_.reset();
      c->presenting_ = nullptr;
    }
    if (!presentingAlive.expired() && presenting->presented_ == chain.back()) presenting->presented_.reset();
    // The links are already cleared, so a viewDidDisappear override can present again from the old
    // presenter; chain keeps the controllers alive until here.
    for (auto& c : chain) {
      c->viewDidDisappear(animated);
      c->beingDismissed_ = false;
    }
    if (completion) completion();
  });
}

}  // namespace brimvale::uikit
