/*
 * Drives one hidden page through request, load and end, and holds back work that depends on it. A
 * refresh starts a load and its timer on the main thread; the ad view's callbacks, or the timer,
 * then move the state on, and waiting observers and queued JavaScript are released from there.
 * State, queue, observers and monitor tables share one mutex, which is not recursive, so methods
 * copy or move what they need under it and make their calls after letting go. The navigation
 * filter also serves as the page's inbound message channel.
 */
#include "ads/request/DVASDKCoreWebView.h"

#include <algorithm>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVANotification.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "foundation/Url.h"

namespace brimvale::ads {

namespace {
constexpr const char* kLTRAction = "load_ad_ios";
constexpr const char* kPageLoadTiming = "jsf_ios";

// May be null, so each caller tests the result before timing anything.
std::shared_ptr<DVALTRTimeRecorder> recorder() {
  return DVALTR::sharedInstance().timeRecorderForAction(kLTRAction);
}

// The ordinary creative dispatcher, for the page's messages that neither core handler takes. The
// core page is never shown: it stands no way and has no size, so a finished load tells it no
// orientation (the page gets only the statements the controller sends it).
class DVASDKCorePageMessageDispatcher final : public DVAAdViewDelegate {
protected:
  void tellLoadedPageItsOrientation(DVAAdView&) override {}
};
}  // namespace

std::string DVASDKCoreWebView::SDKCoreURL() { return DVAAdServerBaseURL() + kDVASDKCorePagePath; }

// The wiring is done here and not in the constructor because it needs a shared_ptr to the view,
// which does not exist until construction is over.
std::shared_ptr<DVASDKCoreWebView> DVASDKCoreWebView::make(webkit::AdWebViewFactory factory) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<DVASDKCoreWebView> view(new DVASDKCoreWebView(std::move(factory)));
  view->adView_->setDelegate(view);
  view->SDKCoreVMSGHandler_->setSDKCoreWebView(view);
  view->radiviVazuVMSGHandler_->setDelegate(view);
  view->adViewDelegate_ = std::make_shared<DVASDKCorePageMessageDispatcher>();
  return view;
}

DVASDKCoreWebView::DVASDKCoreWebView(webkit::AdWebViewFactory factory)
    : adView_(DVAAdView::initWithFrame(uikit::Rect{0, 0, 320, 50}, std::move(factory))),
      SDKCoreVMSGHandler_(std::make_shared<DVASDKCoreVMSGHandler>()),
      radiviVazuVMSGHandler_(std::make_shared<DVARadiviVazuVMSGHandler>()) {}

DVASDKCoreWebView::~DVASDKCoreWebView() {
  // The ad view is a member and is destroyed after this body, so it is detached first and has no
  // delegate to call during its own teardown.
  adView_->setDelegate({});
}

std::int64_t DVASDKCoreWebView::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

// Only stores the value. Code that ends a load must itself call
// notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished afterwards, or the observers go on
// waiting.
void DVASDKCoreWebView::setState(std::int64_t state) {
  std::lock_guard lock(lock_);
  state_ = state;
}

bool DVASDKCoreWebView::hasSDKCoreLoadedAtLeastOnce() const {
  std::lock_guard lock(lock_);
  return hasSDKCoreLoadedAtLeastOnce_;
}

void DVASDKCoreWebView::setHasSDKCoreLoadedAtLeastOnce(bool loaded) {
  std::lock_guard lock(lock_);
  hasSDKCoreLoadedAtLeastOnce_ = loaded;
}

// Counted when the navigation filter admits the page's address, so a redirect adds nothing. It is
// separate from loadsStarted_, which counts armed time-outs and also rises for a requested load
// that never reaches the filter.
std::uint64_t DVASDKCoreWebView::loadCount() const {
  std::lock_guard lock(lock_);
  return loadCount_;
}

double DVASDKCoreWebView::loadTimeoutSeconds() const {
  if (loadTimeoutSeconds_) return *loadTimeoutSeconds_;
  return DVAFlagStore::standard().interval(kDVASDKCoreLoadTimeoutFlag, kDVASDKCoreDefaultLoadTimeoutSeconds,
                                           kDVAPushedTimeoutLimits);
}

bool DVASDKCoreWebView::lastLoadTimedOut() const {
  std::lock_guard lock(lock_);
  return lastLoadTimedOut_;
}

// Each load gets a number that its timer block carries. If load 1's block still runs after load 2
// was armed, loadTimedOut compares 1 with 2 and ignores it.
void DVASDKCoreWebView::armLoadTimer() {
  {
    std::lock_guard lock(lock_);
    lastLoadTimedOut_ = false;
  }
  const std::uint64_t load = ++loadsStarted_;
  if (loadTimer_) loadTimer_->invalidate();
  // The block holds the view weakly, so a waiting timer does not keep it alive.
  loadTimer_ = DVABlockTimer::scheduledTimerWithTimeInterval(
      loadTimeoutSeconds(), false, 0, [weak = weak_from_this(), load](DVABlockTimer&) {
        if (auto s = weak.lock()) s->loadTimedOut(load);
      });
}

void DVASDKCoreWebView::refreshSDKCoreAndNotifyObserver(std::shared_ptr<DVASDKCoreWebViewNotification> observer) {
  dispatch::main().async([self = shared_from_this(), observer = std::move(observer)] {
    auto state = self->state();
    // Checked on the main thread, so of two refreshes queued together the first starts the load
    // and the second finds state 1 and merely adds its observer. Idle, loaded and failed all start
    // a new load.
    if (state != kDVASDKCoreStateLoadRequested && state != kDVASDKCoreStateLoading) {
      if (auto r = recorder()) r->startTimingVariableWithName(kPageLoadTiming);
      // Set before loadRequest, so the navigation filter can tell this load from one the page
      // starts itself and does not arm a second timer.
      self->setState(kDVASDKCoreStateLoadRequested);
      self->loadingURL_ = SDKCoreURL();
      self->armLoadTimer();
      self->adView_->loadRequest(SDKCoreURL());
    }
    // Comes after the state change: on a reload from state 3 the observer now sees state 1 and
    // waits for the new load, where otherwise it would be told at once about the old one.
    self->addObserverForOneTimeNotification(observer);
  });
}

void DVASDKCoreWebView::addObserverForOneTimeNotification(std::shared_ptr<DVASDKCoreWebViewNotification> observer) {
  if (!observer) return;
  bool finished = false;
  {
    std::lock_guard lock(lock_);
    // A set: an observer added twice is told once.
    if (std::find(SDKCoreObservers_.begin(), SDKCoreObservers_.end(), observer) == SDKCoreObservers_.end())
      SDKCoreObservers_.push_back(std::move(observer));
    // Read under the same lock as the insertion, so a load ending on another thread either finds
    // the observer in the list or is noticed here.
    finished = state_ == kDVASDKCoreStateLoaded || state_ == kDVASDKCoreStateFailed;
  }
  if (finished) notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
}

// Matches by address. An observer whose notification is already posted is still told, since the
// posted block owns a reference to it.
void DVASDKCoreWebView::removeObserver(const DVASDKCoreWebViewNotification* observer) {
  std::lock_guard lock(lock_);
  std::erase_if(SDKCoreObservers_, [&](const auto& o) { return o.get() == observer; });
}

void DVASDKCoreWebView::notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished() {
  // Each posted block shares ownership of the view, so the reference handed to the observer stays
  // valid. The lock yields null once destruction has begun, and then nobody is told.
  auto self = weak_from_this().lock();
  if (!self) return;
  std::vector<std::shared_ptr<DVASDKCoreWebViewNotification>> observers;
  {
    std::lock_guard lock(lock_);
    // The load callbacks call this whatever they were about, so a failure of some other address
    // during a load must leave the observers waiting.
    if (state_ == kDVASDKCoreStateLoadRequested || state_ == kDVASDKCoreStateLoading) return;
    // Taking the whole list in one step is what makes it once only: a second call finds it empty.
    observers = std::move(SDKCoreObservers_);
    SDKCoreObservers_.clear();
  }
  for (auto& observer : observers) {
    dispatch::main().async([self, observer] { observer->didFinishLoadingSDKCoreInSDKCoreWebView(*self); });
  }
}

void DVASDKCoreWebView::enqueueJavaScriptCommand(std::string command) {
  {
    std::lock_guard lock(lock_);
    if (state_ == kDVASDKCoreStateFailed) return;
    // With 50 statements waiting, the 51st pushes out the first, so the newest survive.
    if (pendingJSCommands_.size() >= kDVASDKCoreMaxPendingCommands) pendingJSCommands_.erase(pendingJSCommands_.begin());
    pendingJSCommands_.push_back(std::move(command));
  }
  dispatchPendingJavaScriptCommands();
}

// In any state but loaded the queue is left untouched, so statements waiting when a load fails go
// out after a later successful one.
void DVASDKCoreWebView::dispatchPendingJavaScriptCommands() {
  std::vector<std::string> commands;
  {
    std::lock_guard lock(lock_);
    if (state_ != kDVASDKCoreStateLoaded) return;
    commands = std::move(pendingJSCommands_);
    pendingJSCommands_.clear();
  }
  for (auto& command : commands) {
    dispatch::main().async([weak = weak_from_this(), command = std::move(command)] {
      if (auto view = weak.lock()) view->adView_->executeJavaScriptAsynchronouslyFromString(command);
    });
  }
}

std::vector<std::string> DVASDKCoreWebView::pendingJSCommands() const {
  std::lock_guard lock(lock_);
  return pendingJSCommands_;
}

// Goes straight to the ad view, without the state check or the queue that enqueueJavaScriptCommand
// applies.
void DVASDKCoreWebView::postJSNotification(const std::string& name,
                                           const std::optional<foundation::Dictionary>& userInfo) {
  adView_->postJSNotification(name, userInfo);
}

// Replaces the dispatcher installed by make(). With null, messages that neither core handler takes
// are simply refused.
void DVASDKCoreWebView::setAdViewDelegate(std::shared_ptr<DVAAdViewDelegateProtocol> delegate) {
  adViewDelegate_ = std::move(delegate);
}

// ---- navigation and loads ----

void DVASDKCoreWebView::loadTimedOut(std::uint64_t load) {
  if (load != loadsStarted_) return;
  auto state = this->state();
  // A load that ends in time does not cancel its timer; this check makes the late firing do
  // nothing.
  if (state != kDVASDKCoreStateLoadRequested && state != kDVASDKCoreStateLoading) return;
  DVALog("The core page did not load within " + DVAFormatNumber(loadTimeoutSeconds()) + " s: " + loadingURL_);
  if (auto r = recorder()) r->cancelTimingVariableWithName(kPageLoadTiming);
  {
    std::lock_guard lock(lock_);
    state_ = kDVASDKCoreStateFailed;
    lastLoadTimedOut_ = true;
  }
  // The state is already failed here, so a finish report that still arrives cannot turn the page
  // into a loaded one.
  adView_->webView().stopLoading();
  notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
}

// True lets the navigation go ahead. While a load is in progress only redirects pass, and the
// page's messages are refused too; in other states the page's own address passes, and messages are
// heard only once it is loaded.
bool DVASDKCoreWebView::adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView,
                                                                       const webkit::URLRequest& request,
                                                                       webkit::NavigationType type) {
  auto state = this->state();
  if (state == kDVASDKCoreStateLoading) {
    // A redirect of the page on its way: the main frame moves to another web address without
    // a click or a form. The page then counts from there.
    auto target = foundation::Url::parse(request.url);
    // A request that does not say whether it is for the main frame counts as not being for it.
    if (type == webkit::NavigationType::Other && request.mainFrame.value_or(false) && target && target->isHttp()) {
      // Remembered so that a later failure naming the redirected address is recognised as this
      // load's failure.
      loadingURL_ = request.url;
      return true;
    }
    return false;
  }
  // WebKit hands the address over normalised ("https://Ads.Example.com:443" arrives as
  // "https://ads.example.com/"): compared in that form.
  if (foundation::isSameURL(request.url, SDKCoreURL())) {
    {
      std::lock_guard lock(lock_);
      state_ = kDVASDKCoreStateLoading;
      ++loadCount_;
    }
    // A load the page starts itself (a reload, or a navigation to its own address) is bounded
    // like one the controller asked for: requests wait for it.
    if (state != kDVASDKCoreStateLoadRequested) {
      loadingURL_ = request.url;
      armLoadTimer();
    }
    return true;
  }
  if (state == kDVASDKCoreStateLoaded && DVANotification::isNotificationURL(request.url)) {
    // A message is not a real navigation, so the first handler to take it ends the chain with
    // false. The general dispatcher comes last, and its answer is returned as it is.
    if (SDKCoreVMSGHandler_->handleRequest(request.url, &adView)) return false;
    if (radiviVazuVMSGHandler_->handleRequest(request.url, &adView)) return false;
    if (adViewDelegate_) return adViewDelegate_->adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
  }
  return false;
}

void DVASDKCoreWebView::adViewDidFinishLoad(DVAAdView& adView) {
  // Only a load in progress can finish: a report arriving after a time-out leaves the state at
  // failed.
  if (state() == kDVASDKCoreStateLoading) {
    // An error page from the ad host is no core page: it could answer nothing, so the waiting
    // requests fail now and the next one loads the page again.
    if (adView.webView().mainFrameStatusCode() >= 400) {
      if (auto r = recorder()) r->cancelTimingVariableWithName(kPageLoadTiming);
      setState(kDVASDKCoreStateFailed);
    } else {
      if (auto r = recorder()) r->endTimingVariableWithName(kPageLoadTiming);
      setState(kDVASDKCoreStateLoaded);
      setHasSDKCoreLoadedAtLeastOnce(true);
    }
  }
  if (adViewDelegate_) adViewDelegate_->adViewDidFinishLoad(adView);
  // Must follow the state change, because nothing is sent unless the state is loaded.
  dispatchPendingJavaScriptCommands();
  notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
}

void DVASDKCoreWebView::adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) {
  auto state = this->state();
  // The remembered address counts only while a load is under way or its page is up. For example,
  // an error naming a redirect target fails the load in state 2 but is ignored for that address in
  // state 4.
  const bool shown = state == kDVASDKCoreStateLoadRequested || state == kDVASDKCoreStateLoading ||
                     state == kDVASDKCoreStateLoaded;
  // The page's own address, or the address a redirect moved it to; or the web process that ran
  // the page ended, whatever address the view names (a loaded page is gone with it, so the next
  // request loads it again).
  if (foundation::isSameURL(error.url, SDKCoreURL()) || (shown && foundation::isSameURL(error.url, loadingURL_)) ||
      (state != kDVASDKCoreStateIdle && adView.webView().webProcessEnded())) {
    if (auto r = recorder()) r->cancelTimingVariableWithName(kPageLoadTiming);
    setState(kDVASDKCoreStateFailed);
  }
  if (adViewDelegate_) adViewDelegate_->adViewDidFailLoadWithError(adView, error);
  notifyAllObserversOnlyOnceThatSDKCoreRequestIsFinished();
}

// ---- visibility monitoring ----

void DVASDKCoreWebView::setRadiviVazuObserverForRadiviVazuID(std::weak_ptr<DVARadiviVazuObserver> observer,
                                                             std::uint64_t identifier) {
  std::lock_guard lock(lock_);
  // The first registration of an identifier stands; a second one is ignored until the first has
  // been removed.
  if (observer.expired() || radiviVazuObservers_.count(identifier)) return;
  radiviVazuObservers_[identifier] = std::move(observer);
  runningRadiviVazuObserverIdentifiers_.insert(identifier);
}

// Drops only the observer. The identifier still counts as running until the page's untrack message
// or clearAllRadiviVazuInstances removes it.
void DVASDKCoreWebView::removeRadiviVazuObserverForRadiviVazuID(std::uint64_t identifier) {
  std::lock_guard lock(lock_);
  radiviVazuObservers_.erase(identifier);
}

void DVASDKCoreWebView::clearAllRadiviVazuInstances() {
  std::map<std::uint64_t, std::weak_ptr<DVARadiviVazuObserver>> observers;
  {
    std::lock_guard lock(lock_);
    runningRadiviVazuObserverIdentifiers_.clear();
    observers = std::move(radiviVazuObservers_);
    radiviVazuObservers_.clear();
  }
  for (auto& [identifier, weak] : observers) {
    // Called directly on the caller's thread and outside the lock, so an observer may register
    // again from within the callback without deadlock.
    if (auto observer = weak.lock()) observer->radiviVazuMonitoringDidStop();
  }
}

bool DVASDKCoreWebView::isRadiviVazuRunning() const {
  std::lock_guard lock(lock_);
  return !runningRadiviVazuObserverIdentifiers_.empty();
}

void DVASDKCoreWebView::radiviVazuVMSGHandlerDidReceiveVisibilityNotificationForRadiviVazuID(bool visible,
                                                                                             std::uint64_t identifier) {
  std::weak_ptr<DVARadiviVazuObserver> observer;
  {
    std::lock_guard lock(lock_);
    if (auto it = radiviVazuObservers_.find(identifier); it != radiviVazuObservers_.end()) observer = it->second;
  }
  // An unknown identifier leaves the weak pointer empty, and the posted block then does nothing.
  dispatch::main().async([observer, visible] {
    if (auto o = observer.lock()) o->radiviVazuVisibilityChanged(visible);
  });
}

void DVASDKCoreWebView::radiviVazuVMSGHandlerDidReceiveUntrackNotificationForRadiviVazuID(std::uint64_t identifier) {
  std::weak_ptr<DVARadiviVazuObserver> observer;
  {
    std::lock_guard lock(lock_);
    // Copied before the erase, so the observer can still be told that its monitoring stopped.
    if (auto it = radiviVazuObservers_.find(identifier); it != radiviVazuObservers_.end()) observer = it->second;
    radiviVazuObservers_.erase(identifier);
    runningRadiviVazuObserverIdentifiers_.erase(identifier);
  }
  dispatch::main().async([observer] {
    if (auto o = observer.lock()) o->radiviVazuMonitoringDidStop();
  });
}

}  // namespace brimvale::ads
