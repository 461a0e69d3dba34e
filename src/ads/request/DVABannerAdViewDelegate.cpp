#include "ads/request/DVABannerAdViewDelegate.h"

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVATiming.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVASwipeToViewController.h"
#include "ads/request/DVASlot.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

std::shared_ptr<DVABannerAdViewDelegate> DVABannerAdViewDelegate::initWithSlot(std::weak_ptr<DVASlot> slot) {
  auto delegate = std::make_shared<DVABannerAdViewDelegate>(slot);
  setUpForSlot(delegate);
  return delegate;
}

std::shared_ptr<DVARenderSlot> DVABannerAdViewDelegate::servedSlot() const { return slot(); }

void DVABannerAdViewDelegate::setUpForSlot(const std::shared_ptr<DVABannerAdViewDelegate>& delegate) {
  delegate->opener()->setSlot(delegate->slot_);
  delegate->addVMSGHandler(std::make_shared<DVAAppEventVMSGHandler>(delegate->slot_));
  delegate->addVMSGHandler(std::make_shared<DVAAdAppVMSGHandler>());
  delegate->addVMSGHandler(DVASwipeToViewControllerVMSGHandler::initWithSlot(delegate->slot_));
  delegate->addVMSGHandler(std::make_shared<DVADelayPageLoadVMSGHandler>(delegate->weak_from_this()));
}

DVABannerAdViewDelegate::DVABannerAdViewDelegate(std::weak_ptr<DVASlot> slot) : slot_(std::move(slot)) {}

void DVABannerAdViewDelegate::willLoadNewAd() {
  loadFinished_ = false;
  loadDelayed_ = false;
}

void DVABannerAdViewDelegate::setAutoClickProtectionEnabled(bool enabled) {
  opener()->setAutoClickProtectionEnabled(enabled);
}

bool DVABannerAdViewDelegate::isClick(webkit::NavigationType type) const {
  auto slot = this->slot();
  if (!slot) return false;
  switch (slot->state()) {
    case kDVASlotStateCoreFailed:
    case kDVASlotStateRendering:
    case kDVASlotStateInvalidated:
      return false;
    default:
      break;
  }
  if (type == webkit::NavigationType::BackForward || type == webkit::NavigationType::Reload) return false;
  if (auto loaded = slot->timeLastLoaded()) {
    auto now = slot->currentTimeMilliseconds();
    double seconds = now >= *loaded ? static_cast<double>(now - *loaded) / 1000.0 : 0;
    if (seconds < kDVAMinimumSecondsBetweenLoadAndClick) return false;
  }
  return slot->adView() && slot->adView()->touched();
}

bool DVABannerAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView,
                                                                             const webkit::URLRequest& request,
                                                                             webkit::NavigationType type) {
  auto slot = this->slot();
  if (slot && !slot->adType().isInterstitial()) opener()->setViewController(adView.viewController());
  if (!isClick(type)) return DVAAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
  // A click: the ad view itself never navigates; the opener takes web links.
  if (!DVAAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type)) return false;
  opener()->setNavigationURL(adView.request());
  // Once per press: a script navigating again and again after one press counts no more clicks.
  DVAPressLedger& ledger = adView.pressLedger();
  if (auto press = ledger.pressToCount(); press && ledger.countClick(*press, DVAPressLedger::ClickRecord::Statistics)) {
    slot->adWasClicked();
  }
  auto clickURL = slot->gestureClickURLWithURL(request.url);
  auto parsed = foundation::Url::parse(request.url);
  if (parsed && parsed->scheme.rfind("http", 0) == 0) opener()->openApp(clickURL);
  return false;
}

void DVABannerAdViewDelegate::adViewDidFinishLoad(DVAAdView& adView) {
  loadFinished_ = true;
  if (loadDelayed_) return;  // lifting the delay finishes the job
  DVAAdViewDelegate::adViewDidFinishLoad(adView);
  DVALTR::sharedInstance().recordTimestampForLabel("native:view_load");
  auto slot = this->slot();
  if (!slot || slot->state() != kDVASlotStateRendering) return;
  slot->didReceiveValidAd();
  slot->didLoadAdHTMLInWebView();
  if (slot->adView()) slot->adView()->setHidden(false);
  // A page loaded as it is (no ad behind it, such as the native-ads page) makes no impression.
  if (!slot->adType().isInterstitial() && slot->ad()) slot->didMakeAdImpression();
  slot->adFinishedLoadingContent();
}

void DVABannerAdViewDelegate::adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) {
  DVAAdViewDelegate::adViewDidFailLoadWithError(adView, error);
  // Only the ad being rendered fails here: a late failure of an earlier page (one that was
  // replaced, timed out or already valid) must not fail another load or report twice.
  auto slot = this->slot();
  if (!slot) return;
  // A loaded ad whose page went with its web process (past the ads' memory ceiling, stuck) shows
  // nothing any more: its ad is over, with the public error. A banner loads again at its refresh
  // interval; the publisher of an interstitial not shown yet can load another (one on screen is
  // closed by its controller, whose delegate its view has then).
  const bool loadedAdLost = error.webProcessEnded && slot->state() == kDVASlotStateValidAd &&
                            slot->adView() == &adView && (!slot->adType().isInterstitial() || !slot->intermission());
  if (slot->state() != kDVASlotStateRendering && !loadedAdLost) return;
  slot->didFailToReceiveAdWithErrorShouldCancelPendingActions(
      DVARequestError::errorWithCode(kDVAErrorNetworkError, slot->loadingRequest()), false);
}

void DVABannerAdViewDelegate::adViewContentSizeDidChange(DVAAdView& /*adView*/, uikit::Size size) {
  if (auto slot = this->slot()) slot->updateContentSize(size);
}

void DVABannerAdViewDelegate::loadHandlerDidChangeDelayFromTo(DVADelayPageLoadVMSGHandler& /*handler*/, long from,
                                                              long to) {
  if (from == 0 && to >= 1) {
    loadDelayed_ = true;
  } else if (from >= 1 && to == 0) {
    loadDelayed_ = false;
    auto slot = this->slot();
    if (loadFinished_ && slot && slot->adView()) adViewDidFinishLoad(*slot->adView());
  }
}

void DVABannerAdViewDelegate::loadHandlerDidCancel(DVADelayPageLoadVMSGHandler& /*handler*/) {
  auto slot = this->slot();
  if (!slot || !slot->adView()) return;
  loadDelayed_ = false;
  webkit::NavigationError cancelled;
  cancelled.url = slot->adView()->request();
  cancelled.message = "cancelled";
  cancelled.cancelled = true;
  adViewDidFailLoadWithError(*slot->adView(), cancelled);
}

}  // namespace brimvale::ads
