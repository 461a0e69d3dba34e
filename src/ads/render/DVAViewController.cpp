#include "ads/render/DVAViewController.h"

#include <algorithm>
#include <utility>

#include <gtk/gtk.h>

#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVATiming.h"
#include "ads/model/DVAAd.h"
#include "ads/render/DVAMRAIDResizeOverlayPresenter.h"
#include "ads/render/DVARenderSlot.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::ads {

DVAViewController::DVAViewController() { DVAAddFullScreenNotificationSender(this); }

DVAViewController::~DVAViewController() {
  DVARemoveFullScreenNotificationSender(this);
  stopListeningForEscape();
  if (dismissalCompletion_) {
    auto completion = std::move(dismissalCompletion_);
    dismissalCompletion_ = nullptr;
    completion();
  }
  recordDismissal();
}

void DVAViewController::setSupportedOrientations(std::uint64_t mask) {
  if (mask != 0) supportedInterfaceOrientations_ = mask;
}

void DVAViewController::setPresenter(std::shared_ptr<DVAOverlayPresenting> presenter) {
  presenter_ = std::move(presenter);
  if (presenter_) presenter_->setPresentedViewController(weak_from_this());
}

long DVAViewController::interfaceOrientation() const {
  long orientation = DVADevice::sharedInstance().statusBarOrientation();
  return orientation >= 1 && orientation <= 4 ? orientation : 1;
}

void DVAViewController::didRotateFromInterfaceOrientation(long) { viewChangedToOrientation(interfaceOrientation()); }

void DVAViewController::viewDidLoad() { view().setBackgroundColor(uikit::Color{0, 0, 0, 1}); }

void DVAViewController::presentFromViewControllerCompletion(uikit::ViewController* controller,
                                                            std::function<void()> completion) {
  if (!controller) {
    DVALogger::sharedInstance().logPublicMessage("No UIViewController supplied to the ad. Cannot continue.");
    return;
  }
  if (!presenter_) setPresenter(std::make_shared<DVAModalOverlayPresenter>());
  if (!presenter_->isReadyToPresent()) return;
  // A presentation that cannot reach the screen must not start: it would join the takeover and
  // announce itself, and nothing would ever take it down again.
  if (!presenter_->canPresentFromViewController(*controller)) {
    DVALogger::sharedInstance().logPublicMessage("The ad was not shown: the screen it was to cover is in no window.");
    return;
  }
  view().setUserInteractionEnabled(false);
  if (auto* under = dynamic_cast<DVAViewController*>(controller)) presentedOver_ = under->weak_from_this();
  retainCycle_ = shared_from_this();
  coverageMayHaveChanged();
  addToCurrentIntermission();
  std::weak_ptr<DVAViewController> weak = weak_from_this();
  presenter_->presentFromViewControllerCompletion(*controller, [weak, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->finishAppearing();
    if (completion) completion();
    // An Escape pressed while the ad was still coming closes it now that it is up.
    if (auto self = weak.lock(); self && self->escapePending_ && self->view().isUserInteractionEnabled()) {
      self->escapePending_ = false;
      self->escapePressed();
    }
  });
  // Escape is watched from the moment the ad covers the window, not from a later turn of the
  // main loop: a key pressed in between would otherwise reach the ad's page and be lost.
  listenForEscape();
}

void DVAViewController::addToCurrentIntermission() {
  auto slot = slot_.lock();
  std::shared_ptr<DVAIntermission> intermission = slot ? slot->intermission() : nullptr;
  if (!intermission && slot) {
    intermission = DVAIntermission::initWithSlot(slot);
    slot->setIntermission(intermission);
  }
  intermission_ = intermission;
  if (intermission_) intermission_->addParticipant(shared_from_this());
}

void DVAViewController::finishAppearing() {
  if (!view().isUserInteractionEnabled()) view().setUserInteractionEnabled(true);
  if (retainCycle_) onScreen_ = true;
  listenForEscape();
}

std::vector<DVAViewController*>& DVAViewController::escapeStack() {
  static std::vector<DVAViewController*> stack;
  return stack;
}

DVAViewController* DVAViewController::escapeTarget() {
  const auto& stack = escapeStack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if ((*it)->takesEscape()) return *it;
  }
  return nullptr;
}

bool DVAViewController::takesEscape() const {
  // A resized ad within its slot leaves the rest of the window to the game, whose keys stay its
  // own; one that covers more of the window collapses.
  return coversTheGame();
}

bool DVAViewController::coversTheGame() const {
  if (auto* resize = dynamic_cast<DVAMRAIDResizeOverlayPresenter*>(presenter_.get())) return resize->coversMoreThanItsSlot();
  return true;
}

void DVAViewController::coverageMayHaveChanged() {
  const bool covers = retainCycle_ && coversTheGame();
  // A modal presentation hides the game whole; a see-through or resized one leaves it in view.
  const bool hides = covers && dynamic_cast<DVAModalOverlayPresenter*>(presenter_.get());
  if (!hides) {
    screenCover_.reset();
  } else if (!screenCover_) {
    screenCover_ = std::make_unique<avfoundation::ScreenCover>(view());
  }
  if (covers == announcedFullScreen_) return;
  announcedFullScreen_ = covers;
  foundation::NotificationCenter::defaultCenter().post(
      covers ? kAdModalViewControllerWillPresentFullScreen : kAdModalViewControllerDidDismissFullScreen, this);
}

bool DVAViewController::escapeAll() {
  std::vector<std::weak_ptr<DVAViewController>> targets;
  const auto& stack = escapeStack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if ((*it)->takesEscape()) targets.push_back((*it)->weak_from_this());
  }
  if (targets.empty()) return false;
  for (const auto& weak : targets) {
    auto target = weak.lock();
    // One closed before may have taken this one with it.
    if (!target || std::find(escapeStack().begin(), escapeStack().end(), target.get()) == escapeStack().end()) continue;
    // While it is still coming the key is kept for when it is up (a going controller no longer
    // listens).
    if (target->view().isUserInteractionEnabled()) {
      target->escapePressed();
    } else {
      target->escapePending_ = true;
    }
  }
  return true;
}

void DVAViewController::listenForEscape() {
  if (escapeHandler_ || !isViewLoaded()) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(view().widget());
  if (!GTK_IS_WINDOW(toplevel)) return;
  // Every controller on screen listens; the first handler to run closes them all.
  auto onKey = +[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    return escapeAll() ? TRUE : FALSE;
  };
  escapeWindow_ = toplevel;
  // Cleared should the window go first.
  g_object_add_weak_pointer(G_OBJECT(toplevel), &escapeWindow_);
  escapeHandler_ = g_signal_connect(toplevel, "key-press-event", G_CALLBACK(onKey), this);
  escapeStack().push_back(this);
}

void DVAViewController::stopListeningForEscape() {
  escapePending_ = false;
  std::erase(escapeStack(), this);
  if (escapeWindow_) {
    if (escapeHandler_) g_signal_handler_disconnect(escapeWindow_, escapeHandler_);
    g_object_remove_weak_pointer(G_OBJECT(escapeWindow_), &escapeWindow_);
  }
  escapeHandler_ = 0;
  escapeWindow_ = nullptr;
}

void DVAViewController::relinquishScreenWithCompletion(std::function<void()> completion) {
  onScreen_ = false;
  stopListeningForEscape();
  view().setUserInteractionEnabled(false);
  auto keepAlive = weak_from_this().lock();  // for the rest of this call
  if (retainCycle_) leaving_ = true;
  retainCycle_.reset();
  if (intermission_) intermission_->participantWillRelinquishScreen(this);
  std::weak_ptr<DVAViewController> weak = weak_from_this();
  auto handler = [weak, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->finishDismissal();
    if (completion) completion();
  };
  if (presenter_) {
    presenter_->dismissWithCompletionHandler(std::move(handler));
  } else {
    handler();  // never presented: nothing to take off the screen
  }
  coverageMayHaveChanged();  // retainCycle_ is gone: whatever it covered, it covers nothing now
}

void DVAViewController::finishDismissal() {
  onScreen_ = false;
  leaving_ = false;
  stopListeningForEscape();
  if (auto intermission = std::move(intermission_)) {
    intermission_ = nullptr;
    intermission->participantDidRelinquishScreen(this);
  }
  if (dismissalCompletion_) {
    auto completion = std::move(dismissalCompletion_);
    dismissalCompletion_ = nullptr;
    completion();
  }
  if (auto under = std::exchange(presentedOver_, {}).lock()) under->coverDidGo();
}

void DVAViewController::whenUncovered(std::function<void()> action) {
  if (!action) return;
  whenUncovered_ = std::move(action);
  coverDidGo();
}

void DVAViewController::coverDidGo() {
  if (presentedViewController() || !whenUncovered_) return;
  auto action = std::move(whenUncovered_);
  whenUncovered_ = nullptr;
  action();
}

void DVAViewController::recordDismissal() {
  auto slot = slot_.lock();
  auto ad = slot ? slot->ad() : nullptr;
  auto statistics = ad ? ad->statistics() : nullptr;
  if (!statistics) return;
  auto now = static_cast<std::int64_t>(DVAAbsoluteTime::absoluteTimeInMilliseconds());
  statistics->setObjectForKey(now, "tlanding_page_load_dismiss", true);
  if (auto clicked = statistics->objectForKeyedSubscript("tclickcurr")) {
    statistics->addObjectToArrayWithKey(foundation::Array{*clicked, now}, "tclick", true);
  }
}

void DVAViewController::viewWillAppear(bool) {
  if (isBeingPresented() && !intermission_) addToCurrentIntermission();
}

void DVAViewController::viewWillDisappear(bool) {
  if (isBeingDismissed() && intermission_) intermission_->participantWillRelinquishScreen(this);
}

void DVAViewController::viewDidDisappear(bool) {
  if (isBeingDismissed()) finishDismissal();
}

void DVAViewController::presentViewControllerAnimatedCompletion(std::shared_ptr<uikit::ViewController> controller,
                                                                bool animated, std::function<void()> completion) {
  uikit::ViewController* presenting = presenter_ ? presenter_->presentationViewController() : nullptr;
  if (!presenting || presenting == this) {
    uikit::ViewController::presentViewControllerAnimatedCompletion(std::move(controller), animated, std::move(completion));
  } else {
    presenting->presentViewControllerAnimatedCompletion(std::move(controller), animated, std::move(completion));
  }
}

void DVAViewController::dismissViewControllerAnimatedCompletion(bool animated, std::function<void()> completion) {
  uikit::ViewController* presenting = presenter_ ? presenter_->presentationViewController() : nullptr;
  if (presenting && presenting != this) {
    presenting->dismissViewControllerAnimatedCompletion(animated, std::move(completion));
  } else {
    // With no presentation controller at all the request still dismisses what this controller
    // shows (or the controller itself), so its completion runs.
    uikit::ViewController::dismissViewControllerAnimatedCompletion(animated, std::move(completion));
  }
}

}  // namespace brimvale::ads
