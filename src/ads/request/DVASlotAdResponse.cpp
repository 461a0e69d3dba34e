// What a slot does once the fetcher has delivered an ad: it processes the response by its type
// (HTML and native, mediation, custom rendered), hands the HTML to the ad view, resizes the
// owner's view to the ad, renders a custom-rendered ad once it has a placement, reports the
// content size, and re-arms or pauses its reload timer.
#include <cmath>
#include <sstream>

#include "ads/render/DVAAdView.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

namespace {

// "320x50" -> 320 x 50; nothing for anything else.
std::optional<uikit::Size> sizeFromCustomAdSizeString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double w = 0, h = 0;
  char x = 0;
  std::istringstream in(*text);
  // A missing number, another separator or a value that is not finite gives nothing. The callers
  // choose the fallback, and both processStandardAdResponse and updateContentSize take 0 x 0.
  if (!(in >> w >> x >> h) || (x != 'x' && x != 'X') || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  return uikit::Size{w, h};
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // For "  <p> " first is 2 and the last non-blank is at 4, so 4 - 2 + 1 = 3 characters are kept.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

void DVASlot::processAdResponse(const std::shared_ptr<DVAAd>& ad) {
  // A null ad gets the type None, which has no case below, so it ends in the default branch and
  // fails the request.
  auto type = ad ? ad->responseType() : kDVAAdResponseTypeNone;
  if (type == kDVAAdResponseTypeHTML || type == kDVAAdResponseTypeCustomRendered) recorder_.responseArrived();
  willProcessAd();
  switch (type) {
    case kDVAAdResponseTypeHTML:
    case kDVAAdResponseTypeNative:
      processStandardAdResponse(ad);
      break;
    case kDVAAdResponseTypeMediation:
      processMediationAdResponse(ad);
      break;
    case kDVAAdResponseTypeCustomRendered:
      processCustomRenderingAdResponse(ad);
      break;
    default:
      // A type we cannot show must not leave the slot waiting.
      didFailToReceiveAdWithErrorShouldCancelPendingActions(
          DVARequestError::errorWithCode(kDVAErrorReceivedInvalidResponse, loadingRequest_.get()), false);
      break;
  }
}

void DVASlot::processStandardAdResponse(const std::shared_ptr<DVAAd>& ad) {
  if (auto responses = adResponseDelegate()) {
    std::optional<DVARequestError> error;
    // The response delegate is asked before this method stores the ad, sets the reload interval or
    // touches the view, so a refused response returns with none of that done here.
    if (!responses->slotShouldProcessAdResponseError(*this, ad, &error)) {
      if (error) {
        didFailToReceiveAdWithErrorShouldCancelPendingActions(error, false);
      } else {
        didReceiveValidAd();  // the response delegate has taken the ad over
      }
      return;
    }
  }
  loadingAd_ = ad;
  // The interval has to be set before the timer is scheduled with it. Both come before the test
  // for empty HTML, so a response without a creative sets them too.
  setReloadInterval(ad->reloadInterval());
  scheduleAdReloadTimer();
  if (ad->customAdSizeString()) {
    auto size = sizeFromCustomAdSizeString(ad->customAdSizeString());
    // 0 x 0 means that no resize is wanted, and setViewForAdUsingView returns early on it.
    // Interstitials and unreadable sizes take this way.
    newAdSize_ = adType_.isInterstitial() || !size ? uikit::Size{0, 0} : *size;
  }
  if (adView_) adView_->setScrollEnabled(ad->isScrollEnabled());
  std::string html = trimmed(ad->adHTML().value_or(""));
  // The text is trimmed first, so a creative of blanks alone counts as no fill and is not loaded
  // as an empty page.
  if (html.empty()) {
    didFailToReceiveAdWithErrorShouldCancelPendingActions(
        DVARequestError::errorWithCode(kDVAErrorNoFill, loadingRequest_.get()), false);
    return;
  }
  if (!adView_) return;
  adView_->setAdDebugDialog(ad->debugDialog().value_or(""));
  willLoadAdHTMLInWebView();
  if (adViewDelegate_) adViewDelegate_->willLoadNewAd();
  adView_->loadHTMLStringBaseURL(html, ad->adBaseURL().value_or(""));
  // The owner gets the view straight after the load call, without waiting here for the content to
  // finish. Any resize held in newAdSize_ is applied in the same call.
  setViewForAdUsingView(adView_.get());
}

void DVASlot::processMediationAdResponse(const std::shared_ptr<DVAAd>& ad) {
  loadingAd_ = ad;
  if (mediation_) {
    // The mediation object decides the outcome from here; this method reports neither success nor
    // failure after handing the ad over.
    mediation_->processMediationAdResponse(ad);
    return;
  }
  willProcessMediationResponse();
  // Mediation is not installed: fail rather than wait.
  didFailToReceiveAdWithErrorShouldCancelPendingActions(
      DVARequestError::errorWithCode(kDVAErrorMediationAdapterError, loadingRequest_.get()), false);
}

void DVASlot::processCustomRenderingAdResponse(const std::shared_ptr<DVAAd>& ad) {
  // With the flag off, reloadCurrentRequest returns at once and scheduleAdReloadTimer passes
  // false, so a later call does not undo the deactivation below.
  reloadable_ = false;
  deactivateReloadTimer();
  // The ad waits here until there is a placement: it is rendered at once if one is known,
  // otherwise by setPlacement.
  pendingCustomRenderingAd_ = ad;
  if (placement_) renderPendingCustomRenderingAd();
}

void DVASlot::finishedLoadingAdResponse(const std::shared_ptr<DVAAd>& ad) {
  ad_ = ad;
  // The filled request is attached while loadingRequest_ still names the request this ad answers.
  // The ad may be null, hence the check.
  if (ad_) ad_->setFilledRequest(loadingRequest_.get());
  loadingAd_.reset();
  // Cleared for each new ad, so an impression made by the one before is not counted for it.
  viewHasMadeImpression_ = false;
  finishRadiviVazuReporting();
}

bool DVASlot::isMediating() const { return ad_ && ad_->responseType() == kDVAAdResponseTypeMediation; }

void DVASlot::setMediatedAdView(std::shared_ptr<uikit::View> view) {
  // Keeps the old view alive until this method returns, so the owner can still take it off the
  // screen while it is given the new one.
  auto previous = std::move(mediatedAdView_);
  mediatedAdView_ = std::move(view);
  setViewForAdUsingView(mediatedAdView_.get());
}

std::optional<std::string> DVASlot::adNetworkClassName() const {
  if (state_ != kDVASlotStateValidAd) return std::nullopt;
  // An ad that was not mediated is reported under a fixed adapter name. A mediated one takes the
  // name from the mediation object, or nothing if there is none.
  if (!isMediating()) return "DVAMAdapterDeviriDaRazAds";
  return mediation_ ? mediation_->receivedAdapterClassName() : std::nullopt;
}

bool DVASlot::changeAdTypeTo(const DVAAdType& type) {
  // Only a change between two types that are not interstitials is passed on, and only when
  // mediation is there to carry it out.
  if (adType_.isInterstitial() || type.isInterstitial() || !mediation_) return false;
  return mediation_->changeAdTypeTo(type);
}

void DVASlot::presentMediatedInterstitialFromRootViewController(uikit::ViewController* controller) {
  if (mediation_) mediation_->presentInterstitialFromRootViewController(controller);
}

void DVASlot::setViewForAdUsingView(uikit::View* view) {
  auto delegate = slotDelegate();
  if (delegate) delegate->slotDidReceiveAdView(*this, view);
  // A mediated view no longer on show is let go once the owner holds the new one.
  if (mediatedAdView_ && view != mediatedAdView_.get()) mediatedAdView_.reset();
  if (newAdSize_ == uikit::Size{}) return;
  auto target = DVAAdSizeFromCGSize(newAdSize_);
  if (delegate) {
    if (auto valid = delegate->validAdSizes(); valid && validateAdResponseWithAdSizeAndValidAdSizes(target, *valid)) {
      // The present size is read before setAdSizeAndReload, so the owner is warned only of a real
      // change. A 300x250 slot given a "320x50" ad gets slotWillResizeToAdSize with 320 x 50; a
      // slot already at 320 x 50 does not.
      auto current = CGSizeFromDVAAdSize(adType_.adSize());
      if (current.width != newAdSize_.width || current.height != newAdSize_.height) {
        delegate->slotWillResizeToAdSize(*this, target);
      }
      // Passes false for reload because the ad for the new size is already in hand.
      delegate->setAdSizeAndReload(target, false);
      // Only the slot's own ad view is fitted to the owner's bounds, read after the resize. The
      // frame of a mediated view is left alone.
      if (view && view == adView_.get()) {
        if (auto bounds = delegate->bounds()) view->setFrame(*bounds);
      }
    }
  }
  // The size is used up even when the owner did not accept it, so the next view does not trigger
  // this resize again.
  newAdSize_ = {0, 0};
}

bool DVASlot::validateAdResponseWithAdSizeAndValidAdSizes(DVAAdSize size, const std::vector<DVAAdSize>& valid) {
  for (const auto& candidate : valid) {
    // The first test keeps an invalid entry in the owner's list from matching a size that is
    // itself invalid.
    if (!DVAAdSizeEqualToSize(candidate, kDVAAdSizeInvalid) && DVAAdSizeEqualToSize(candidate, size)) return true;
  }
  return false;
}

void DVASlot::setPlacement(const void* placement) {
  // The pointer is only stored, tested for null and passed on, never dereferenced here. Null means
  // there is no placement, and a waiting ad goes on waiting.
  placement_ = placement;
  if (adView_) adView_->didMoveToPlacement(placement);
  if (placement && pendingCustomRenderingAd_) renderPendingCustomRenderingAd();
}

void DVASlot::renderPendingCustomRenderingAd() {
  // finishedLoadingAdResponse replaces ad_, so the earlier ad is kept to be put back if the owner
  // declines.
  auto previous = ad_;
  // Taken out of the member before the owner is called, so a setPlacement made during that call
  // finds nothing pending and does not render the ad twice.
  auto pending = std::move(pendingCustomRenderingAd_);
  pendingCustomRenderingAd_.reset();
  finishedLoadingAdResponse(pending);
  std::optional<DVARequestError> error;
  if (auto delegate = slotDelegate()) {
    // No answer counts as a refusal, as does a missing owner: both go on to restore the earlier ad
    // and report an error.
    if (delegate->slotNotifyPublisherToRenderCustomRenderingAdError(*this, pending, &error).value_or(false)) return;
  }
  ad_ = previous;
  auto declined = error.value_or(DVARequestError::errorWithCodeCustomMessage(
      kDVAErrorInvalidArgument, "Custom rendered ad could not be rendered by delegate."));
  // The request ends here, once: no watchdog is left to fail it again, and the next load is taken.
  if (isMakingRequest()) {
    didFailToReceiveAdWithErrorShouldCancelPendingActions(declined, false);
  } else {
    adFailedToReceiveContentWithError(declined);
  }
}

void DVASlot::updateContentSize(uikit::Size size) {
  uikit::Size reported = size;
  // An ad of fixed size reports its own size, not the page's: with "320x50" and a page measuring
  // 320 x 480, the owner is told 320 x 50. A fluid ad passes the page's size through.
  if (ad_ && !ad_->isFluid()) {
    reported = sizeFromCustomAdSizeString(ad_->customAdSizeString()).value_or(uikit::Size{0, 0});
  } else if (!ad_ && !(loadingAd_ && loadingAd_->isFluid())) {
    // No shown ad to size by: the creative's own report is the best we know.
    reported = size;
  }
  if (auto delegate = slotDelegate()) delegate->slotContentSizeDidChange(*this, reported);
}

// ---- reload ----

void DVASlot::setReloadInterval(double seconds) { reload_->setInterval(seconds); }

void DVASlot::scheduleAdReloadTimer() { reload_->schedule(reloadable_ && slotHasAttemptedAnAdRequestAtLeastOnce_); }

void DVASlot::deactivateReloadTimer() { reload_->deactivate(); }

void DVASlot::reloadCurrentRequest() {
  if (!reloadable_) return;
  auto delegate = slotDelegate();
  // The owner's answers are wrapped in closures, so the policy can ask for them only when it needs
  // them. No owner or no opinion counts as false.
  bool reload = DVASlotReloadPolicy::reloadsWhenDue(
      isMakingRequest(), [&] { return delegate && delegate->slotShouldPreemptInProgressRequest(*this).value_or(false); },
      [&] { return delegate && delegate->slotShouldReloadCurrentRequest(*this).value_or(false); });
  if (reload) {
    loadNextRequestWithAutoRefresh(true);
  } else {
    // The timer is one-shot, so when no reload is made now it has to be armed again for there to
    // be a next chance.
    scheduleAdReloadTimer();
  }
}

void DVASlot::appWillBecomeInactive() {
  reload_->appWillBecomeInactive();
  radiviVazu_->sample();
}

void DVASlot::appDidBecomeActive() {
  reload_->appDidBecomeActive();
  scheduleAdReloadTimer();
  radiviVazu_->sample();
  // A value here means that a load was put off, and the value itself is its auto-refresh argument.
  // It is copied and cleared before the load starts, so a load that is put off again can store a
  // new one. An invalidated slot is final and loads nothing.
  if (loadWhenActive_ && state_ != kDVASlotStateInvalidated) {
    const bool autoRefresh = *loadWhenActive_;
    loadWhenActive_.reset();
    loadNextRequestWithAutoRefresh(autoRefresh);
  }
}

void DVASlot::adWillPresentFullScreen() { reload_->fullScreenAdWillPresent(); }

void DVASlot::adDidRelinquishFullScreen() {
  // The end of the full screen is reported first, then the timer is scheduled, the same order as
  // in appDidBecomeActive.
  reload_->fullScreenAdDidDismiss();
  scheduleAdReloadTimer();
}

}  // namespace brimvale::ads
