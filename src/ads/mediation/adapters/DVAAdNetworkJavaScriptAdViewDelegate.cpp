#include "ads/mediation/adapters/DVAAdNetworkJavaScriptAdViewDelegate.h"

#include "ads/core/DVALog.h"
#include "ads/model/DVARequestError.h"
#include "ads/render/DVAAdView.h"

namespace brimvale::ads {

std::shared_ptr<DVAAdNetworkJavaScriptAdViewDelegate> DVAAdNetworkJavaScriptAdViewDelegate::initWithSlotPassbackURL(
    std::weak_ptr<DVASlot> slot, std::optional<std::string> passbackURL, double renderCheckInterval) {
  auto delegate = std::make_shared<DVAAdNetworkJavaScriptAdViewDelegate>(std::move(slot), std::move(passbackURL),
                                                                         renderCheckInterval);
  setUpForSlot(delegate);
  return delegate;
}

void DVAAdNetworkJavaScriptAdViewDelegate::startRenderingTimerForAdView(DVAAdView& adView) {
  auto self = std::static_pointer_cast<DVAAdNetworkJavaScriptAdViewDelegate>(shared_from_this());
  // The slot's ad view may go (the slot invalidated) while the check runs.
  webkit::AdWebView* checked = &adView.webView();
  std::weak_ptr<DVASlot> slot = this->slot();
  renderingTimer_.start([slot, checked]() -> webkit::AdWebView* {
    auto owner = slot.lock();
    return owner && owner->adView() && &owner->adView()->webView() == checked ? checked : nullptr;
  },
                        std::weak_ptr<DVAMWebViewRenderedCheckerDelegate>(self), renderCheckInterval_);
}

bool DVAAdNetworkJavaScriptAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(
    DVAAdView& adView, const webkit::URLRequest& request, webkit::NavigationType type) {
  if (request.url.empty()) return false;
  if (!isPassbackRequest(request.url)) {
    return DVABannerAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
  }
  // After a failure a passback goes nowhere; an ad on show is taken back.
  if (finished_ && !delivered_) return false;
  finished_ = true;
  delivered_ = false;
  wasPassbackReceived_ = true;
  stopRenderingTimer();
  if (auto slot = this->slot()) {
    slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCodeCustomMessage(kDVAErrorNoFill, "Passback URL received."), true);
    slot->scheduleAdReloadTimer();
  }
  return false;
}

void DVAAdNetworkJavaScriptAdViewDelegate::adViewDidFinishLoad(DVAAdView& adView) {
  // The ad-loaded step waits for the render check.
  if (renderingCheckHasStarted_ || wasPassbackReceived_) return;
  renderingCheckHasStarted_ = true;
  if (auto slot = this->slot()) slot->willLoadAdHTMLInWebView();
  startRenderingTimerForAdView(adView);
}

void DVAAdNetworkJavaScriptAdViewDelegate::adViewDidFailLoadWithError(DVAAdView& adView,
                                                                      const webkit::NavigationError& error) {
  if (!finished_) stopRenderingTimer();
  DVABannerAdViewDelegate::adViewDidFailLoadWithError(adView, error);
}

void DVAAdNetworkJavaScriptAdViewDelegate::webViewIsRendered(webkit::AdWebView& /*webView*/, bool rendered) {
  auto slot = this->slot();
  // The slot ended this load (its watchdog, a failure, a newer ad with a delegate of its own):
  // the check ends with it and can no longer touch a later load.
  if (!slot || !slot->isMakingRequest() || slot->adViewDelegate().get() != this) {
    stopRenderingTimer();
    finished_ = true;
    return;
  }
  if (rendered) {
    stopRenderingTimer();
    finished_ = true;
    delivered_ = true;
    auto self = std::static_pointer_cast<DVAAdNetworkJavaScriptAdViewDelegate>(shared_from_this());
    DVARunOnMainThread([self] {
      auto slot = self->slot();
      if (slot && slot->adView()) self->DVABannerAdViewDelegate::adViewDidFinishLoad(*slot->adView());
    });
    return;
  }
  if (++checkRenderingCount_ <= kDVAMRenderCheckLimit) return;
  stopRenderingTimer();
  finished_ = true;
  // As a failed page load: only the ad being rendered fails.
  if (slot && slot->state() == kDVASlotStateRendering) {
    slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCodeCustomMessage(kDVAErrorNoFill, "Ad check timed out."), false);
  }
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
  slot.setAdViewDelegate(delegate);
  if (!slot.adView()) return;
  slot.adView()->loadHTMLStringBaseURL(*html, ad->adBaseURL().value_or(""));
  slot.setViewForAdUsingView(slot.adView());
}

}  // namespace brimvale::ads
