/*
 * Loads an ad network's HTML into the slot's ad view and reports it as loaded only after a
 * repeating check has seen drawn content. The loader function installs the delegate, the first
 * finished page load starts a check timer and a one-shot bound, and the attempt ends as rendered,
 * timed out, failed or passed back. finished_ and delivered_ record which end was reached. The
 * render and passback callbacks first look up whether the slot still works on this delegate's ad,
 * so late events leave other requests alone.
 */
#include "ads/mediation/adapters/DVAAdNetworkJavaScriptAdViewDelegate.h"

#include <algorithm>

#include "ads/core/DVALog.h"
#include "ads/model/DVARequestError.h"
#include "ads/render/DVAAdView.h"

namespace brimvale::ads {

std::shared_ptr<DVAAdNetworkJavaScriptAdViewDelegate> DVAAdNetworkJavaScriptAdViewDelegate::initWithSlotPassbackURL(
    std::weak_ptr<DVASlot> slot, std::optional<std::string> passbackURL, double renderCheckInterval) {
  auto delegate = std::make_shared<DVAAdNetworkJavaScriptAdViewDelegate>(std::move(slot), std::move(passbackURL),
                                                                         renderCheckInterval);
  // Setup takes the finished shared pointer, which a constructor could not supply, so it is a
  // second step here; an object made directly through the constructor misses it.
  setUpForSlot(delegate);
  return delegate;
}

// Null as soon as anything has moved on: slot or ad gone, another delegate installed, the request
// over, or a different ad loading. A delegate whose ad was never set gets null too.
std::shared_ptr<DVASlot> DVAAdNetworkJavaScriptAdViewDelegate::slotLoadingOwnAd() const {
  auto slot = this->slot();
  auto ad = ad_.lock();
  if (!slot || !ad || slot->adViewDelegate().get() != this || !slot->isMakingRequest() || slot->loadingAd() != ad)
    return nullptr;
  return slot;
}

// Requires the request to be over where slotLoadingOwnAd requires it to be running, so at most one
// of the two lookups can succeed at a given moment.
std::shared_ptr<DVASlot> DVAAdNetworkJavaScriptAdViewDelegate::slotShowingOwnAd() const {
  auto slot = this->slot();
  auto ad = ad_.lock();
  if (!slot || !ad || slot->adViewDelegate().get() != this || slot->isMakingRequest() || slot->ad() != ad)
    return nullptr;
  return slot;
}

double DVAAdNetworkJavaScriptAdViewDelegate::renderCheckBoundSeconds(double renderTimeout, double interval) {
  // The margin is one check interval, but at most a tenth of the time-out. With a time-out of 10,
  // an interval of 0.5 gives 9.5, while an interval of 3 is capped at 1 and gives 9.
  return renderTimeout - std::min(interval, renderTimeout / 10);
}

void DVAAdNetworkJavaScriptAdViewDelegate::startRenderingTimerForAdView(DVAAdView& adView) {
  stopRenderingTimer();
  auto self = std::static_pointer_cast<DVAAdNetworkJavaScriptAdViewDelegate>(shared_from_this());
  adViewRenderedChecker_ = DVAAdViewRenderedChecker::init();
  adViewRenderedChecker_->setAdView(&adView);
  adViewRenderedChecker_->setDelegate(std::weak_ptr<DVAAdViewRenderedCheckerDelegate>(self));
  std::weak_ptr<DVAAdViewRenderedChecker> checker = adViewRenderedChecker_;
  checkRenderingTimer_ = DVABlockTimer::scheduledTimerWithTimeInterval(renderCheckInterval_, true, 0,
                                                                       [checker](DVABlockTimer&) {
                                                                         if (auto c = checker.lock()) c->checkIsContentRenderedInAdView();
                                                                       });
  // The slot's render time-out started with this check: the check ends a little before it.
  if (auto slot = this->slot()) {
    // The delegate owns this timer, so a strong capture in its block would form a cycle and the
    // destructor would not run.
    std::weak_ptr<DVAAdNetworkJavaScriptAdViewDelegate> weak = self;
    checkBoundTimer_ = DVABlockTimer::scheduledTimerWithTimeInterval(
        renderCheckBoundSeconds(slot->renderTimeoutSeconds(), renderCheckInterval_), false, 0, [weak](DVABlockTimer&) {
          if (auto s = weak.lock()) s->renderCheckTimedOut();
        });
  }
}

void DVAAdNetworkJavaScriptAdViewDelegate::stopRenderingTimer() {
  // A timer tick holds its own reference to the checker while the checker calls back into the
  // delegate, so it can outlive the reset below. Clearing the view and delegate first keeps it
  // from reaching either afterwards.
  if (adViewRenderedChecker_) {
    adViewRenderedChecker_->setAdView(nullptr);
    adViewRenderedChecker_->setDelegate({});
  }
  adViewRenderedChecker_.reset();
  for (auto* timer : {&checkRenderingTimer_, &checkBoundTimer_}) {
    if (*timer) (*timer)->invalidate();
    timer->reset();
  }
}

bool DVAAdNetworkJavaScriptAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(
    DVAAdView& adView, const webkit::URLRequest& request, webkit::NavigationType type) {
  if (request.url.empty()) return false;
  // A passback is a signal and not a page: each path below this branch returns false, so its URL
  // is not loaded into the view.
  if (!isPassbackRequest(request.url)) {
    return DVABannerAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
  }
  // After a failure a passback goes nowhere; an ad on show is taken back, but only while it is
  // the slot's current ad and no newer request is under way (a late passback of an old tag must
  // not end the request that replaces it).
  if (finished_ && !delivered_) return false;
  auto slot = delivered_ ? slotShowingOwnAd() : slotLoadingOwnAd();
  if (!slot) {
    if (!ignoredPassbackLogged_) {
      ignoredPassbackLogged_ = true;
      DVALog("Ignored a passback from an ad that is no longer the slot's current one: " + request.url);
    }
    return false;
  }
  // The flags change before the slot is told, because its failure callback may run publisher code
  // that starts another request. With delivered_ false again, a second passback stops at the
  // finished_ test above.
  finished_ = true;
  delivered_ = false;
  wasPassbackReceived_ = true;
  stopRenderingTimer();
  slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(
      DVARequestError::errorWithCodeCustomMessage(kDVAErrorNoFill, "Passback URL received."), true);
  slot->scheduleAdReloadTimer();
  return false;
}

void DVAAdNetworkJavaScriptAdViewDelegate::adViewDidFinishLoad(DVAAdView& adView) {
  // The ad-loaded step waits for the render check.
  if (renderingCheckHasStarted_ || wasPassbackReceived_) return;
  // Not cleared again, so later finish callbacks from the same tag neither restart the check nor
  // extend its time.
  renderingCheckHasStarted_ = true;
  if (auto slot = this->slot()) slot->willLoadAdHTMLInWebView();
  startRenderingTimerForAdView(adView);
}

void DVAAdNetworkJavaScriptAdViewDelegate::adViewDidFailLoadWithError(DVAAdView& adView,
                                                                      const webkit::NavigationError& error) {
  // The check ends before the base class handles the failure, so its timers cannot add a second
  // one. After delivery finished_ is already set and only the base class acts.
  if (!finished_) {
    stopRenderingTimer();
    finished_ = true;
  }
  DVABannerAdViewDelegate::adViewDidFailLoadWithError(adView, error);
}

void DVAAdNetworkJavaScriptAdViewDelegate::adViewDidRenderContent(DVAAdView& /*adView*/) {
  // The slot ended this load (its watchdog, a failure, a newer request or ad, even one the
  // publisher asked for from inside the failure callback): the check ends with it and can no
  // longer touch a later load.
  auto slot = slotLoadingOwnAd();
  stopRenderingTimer();
  finished_ = true;
  if (!slot) return;
  delivered_ = true;
  auto self = std::static_pointer_cast<DVAAdNetworkJavaScriptAdViewDelegate>(shared_from_this());
  // The call names the base class because the override of adViewDidFinishLoad would only try to
  // start the check again. The strong capture keeps the delegate alive until the block runs, and
  // the view is fetched anew since the slot may have lost it by then.
  DVARunOnMainThread([self] {
    auto slot = self->slot();
    if (slot && slot->adView()) self->DVABannerAdViewDelegate::adViewDidFinishLoad(*slot->adView());
  });
}

void DVAAdNetworkJavaScriptAdViewDelegate::adViewDidFailToRenderContent(DVAAdView& /*adView*/) {
  if (!slotLoadingOwnAd()) {
    stopRenderingTimer();
    finished_ = true;
    return;
  }
  // The count goes up before the comparison: with a limit of 100, failed checks 1 to 100 just wait
  // and the 101st ends the attempt.
  if (++checkRenderingCount_ <= kDVAMRenderCheckLimit) return;
  renderCheckTimedOut();
}

namespace {
DVARequestError renderCheckTimeoutError() {
  return DVARequestError::errorWithCodeCustomMessage(kDVAErrorNoFill, "Ad check timed out.");
}
}  // namespace

void DVAAdNetworkJavaScriptAdViewDelegate::renderCheckTimedOut() {
  // Reached from the failed-check count or from the bound timer. Stopping both timers here keeps
  // the other one from reporting the same load again.
  auto slot = slotLoadingOwnAd();
  stopRenderingTimer();
  finished_ = true;
  // As a failed page load: only the ad being rendered fails.
  if (slot && slot->state() == kDVASlotStateRendering) {
    slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(renderCheckTimeoutError(), false);
  }
}

std::optional<DVARequestError> DVAAdNetworkJavaScriptAdViewDelegate::errorForRenderTimeout() {
  // Returns the error for the caller to report, where renderCheckTimedOut fails the slot itself.
  // Ending the check here keeps the bound timer from adding a second failure.
  if (finished_ || !isCheckingRendering() || !slotLoadingOwnAd()) return std::nullopt;
  stopRenderingTimer();
  finished_ = true;
  return renderCheckTimeoutError();
}

void DVASlotLoadAdNetworkJavaScriptRequest(DVASlot& slot, const std::shared_ptr<DVAAd>& ad, double renderCheckInterval) {
  const auto& html = ad->adHTML();
  if (!html || html->empty()) {
    slot.didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCodeCustomMessage(kDVAErrorNetworkError, "Empty ad HTML."), true);
    slot.scheduleAdReloadTimer();
    return;
  }
  auto delegate = DVAAdNetworkJavaScriptAdViewDelegate::initWithSlotPassbackURL(
      slot.weak_from_this(), ad->adNetworkPassbackURL(), renderCheckInterval);
  // The ad must be set and the delegate installed before the HTML starts loading, because the
  // callbacks compare both with the slot's state and would otherwise ignore their own ad.
  delegate->setAd(ad);
  slot.setAdViewDelegate(delegate);
  if (!slot.adView()) return;
  slot.adView()->loadHTMLStringBaseURL(*html, ad->adBaseURL().value_or(""));
  slot.setViewForAdUsingView(slot.adView());
}

}  // namespace brimvale::ads
