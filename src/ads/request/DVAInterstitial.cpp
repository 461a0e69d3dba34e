/*
 * Wraps one slot as a full-screen ad for a single presentation. A load takes over a preloaded slot
 * from the cache or makes a new one, and the interstitial becomes that slot's delegate; the slot's
 * events then come back through the delegate methods, which write the trace and tell the
 * application. Presenting checks the used flag, the slot's state and the ad's orientation, then
 * hands over to the mediating network or to the view controller and sets the flag that refuses
 * later loads. The VUR variant hooks into the same path for correlators, app events and ads the
 * application draws.
 */
#include "ads/request/DVAInterstitial.h"

#include <cstdio>
#include <exception>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVAInterstitialCache.h"
#include "ads/request/DVAInterstitialPool.h"
#include "uikit/Window.h"

namespace brimvale::ads {

namespace {

void logPublic(const std::string& message) { DVALogger::sharedInstance().logPublicMessage(message); }

std::string describe(const DVARequestError& error) { return error.localizedDescription().value_or(""); }

}  // namespace

// ---- making ----

std::shared_ptr<DVAInterstitial> DVAInterstitial::initWithAdUnitID(const std::string& adUnitID,
                                                                   DVASlotEnvironment environment) {
  // The constructor is protected, which std::make_shared cannot reach. Ownership by a shared_ptr
  // is required: becomeDelegateOf and onMain depend on shared_from_this and weak_from_this.
  return std::shared_ptr<DVAInterstitial>(new DVAInterstitial(adUnitID, std::move(environment)));
}

DVAInterstitial::DVAInterstitial(std::string adUnitID, DVASlotEnvironment environment)
    : environment_(std::move(environment)), adUnitID_(std::move(adUnitID)) {}

DVAInterstitial::~DVAInterstitial() {
  if (!slot_) return;
  // The visibility monitor holds the slot: reporting ends here, with its final report.
  slot_->finishRadiviVazuReporting();
  // The core controller may hold the slot a little longer: it must neither call back nor load.
  if (DVAAdView* view = slot_->adView()) view->setViewController({});
  slot_->cancelPendingAndFutureActions();
  // The placement was given as a plain `this`, so the slot must forget it before the object is
  // gone. The delegates are held weakly and expire by themselves.
  slot_->setPlacement(nullptr);
}

// className() is virtual, so a VURInterstitial prints as "<VURInterstitial: address>". snprintf
// cuts a longer address to the buffer's 32 bytes, ending zero included.
std::string DVAInterstitial::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + ">";
}

// Kept here too because the slot may not exist yet; createSlot passes the stored ID on later.
void DVAInterstitial::setAdUnitID(std::string adUnitID) {
  adUnitID_ = std::move(adUnitID);
  if (slot_) slot_->setAdUnitID(adUnitID_);
}

// Must not run from the constructor: shared_from_this throws until a shared_ptr owns the object.
void DVAInterstitial::becomeDelegateOf(DVASlot& slot) {
  auto self = shared_from_this();
  slot.setSlotDelegate(self);
  slot.setAdEventDelegate(self);
  slot.setAdLoadDelegate(self);
  slot.setAdResponseDelegate(self);
  slot.setPlacement(this);
}

// Does nothing the second time, so a slot made early by setCorrelator is the one that loadRequest
// later uses.
void DVAInterstitial::createSlot() {
  if (slot_) return;
  // The ad view starts at the size it is shown at: the screen as it stands.
  slot_ = DVASlot::make(DVADevice::sharedInstance().standardizedOrientedScreenBounds(), environment_);
  if (DVAAdView* view = slot_->adView()) {
    view->configureAsInterstitialAdView();
    view->setRewardedClipAdVMSGHandlerDelegate(weak_from_this());
  }
  becomeDelegateOf(*slot_);
  slot_->setAdUnitID(adUnitID_);
  viewController_ = DVAInterstitialViewController::initWithSlot(slot_);
}

// ---- loading ----

void DVAInterstitial::loadRequest(const DVARequest& request) {
  // An existing slot, from an earlier load or from setCorrelator, is used again and the cache is
  // not asked.
  if (slot_) {
    slot_->loadRequest(&request);
    return;
  }
  foundation::UserDefaults& flags =
      environment_.flagDefaults ? *environment_.flagDefaults : foundation::UserDefaults::standard();
  if (DVAInterstitialCache::isPoolingEnabled(flags)) {
    // Repeated here so that the factory is in place even when the first load comes before the
    // start-up hook has run.
    DVAInterstitialPool::installAsPoolFactory();
    auto entry = std::dynamic_pointer_cast<DVAInterstitialPoolEntry>(
        DVAInterstitialCache::sharedInstance().cacheEntryForRequestAdUnitID(request, adUnitID_));
    // The cast gives null for an entry of another kind. That case, no entry, and an entry without
    // a slot all fall through to a fresh slot.
    if (entry && entry->slot()) {
      loadSlotFromCacheEntry(entry);
      return;
    }
  }
  createSlot();
  slot_->loadRequest(&request);
}

void DVAInterstitial::loadSlotFromCacheEntry(const std::shared_ptr<DVAInterstitialPoolEntry>& entry) {
  slot_ = entry->slot();
  becomeDelegateOf(*slot_);
  viewController_ = DVAInterstitialViewController::initWithSlot(slot_);
  // Written by hand, because a preloaded slot began its request before this interstitial was its
  // delegate and slotWillLoadAdWithRequest was not called here for it.
  trace("request");
  // The error is looked at first, so an entry with both an error and a loaded ad is reported as
  // failed. The slot's own callbacks are reused, which gives the application the same events as a
  // direct load.
  if (entry->error()) {
    slotDidFailToLoadAdContentWithError(*slot_, *entry->error());
  } else if (entry->loaded()) {
    slotFinishedLoadingAdContent(*slot_);
  }
  // Still loading: the slot's later events reach this interstitial, its delegate now.
}

// The slot's state alone decides; the used flag is a separate check in canPresentFullScreen.
bool DVAInterstitial::isReady() const { return slot_ && slot_->state() == kDVASlotStateValidAd; }

void DVAInterstitial::cancel() {
  if (slot_) slot_->cancelPendingAndFutureActions();
}

std::optional<std::string> DVAInterstitial::adNetworkClassName() const {
  return slot_ ? slot_->adNetworkClassName() : std::nullopt;
}

std::optional<std::string> DVAInterstitial::connectorClassForAd(const DVAAd&) {
  return "DVAMAdNetworkConnectorInterstitial";
}

// ---- presenting ----

bool DVAInterstitial::canPresentFullScreen() {
  // The order matters: a used interstitial gets the "already used" text whatever its slot's state,
  // and the orientation check may dereference slot_ because isReady() has shown that it exists.
  // The stored error is empty when the flag came from setHasBeenUsed(true) instead of a
  // presentation, hence the generic one.
  if (hasBeenUsed_) {
    logPublic(describe(alreadyUsedError_.value_or(DVARequestError::errorWithCode(kDVAErrorInterstitialAlreadyUsed))));
    return false;
  }
  if (!isReady()) {
    logPublic("Cannot present interstitial. It is not ready.");
    return false;
  }
  // No error is asked for, since the fixed message below is what gets logged.
  if (!DVAInterstitialPoolEntry::slotProcessesAdResponse(*slot_, slot_->ad(), nullptr)) {
    logPublic("Ad cannot be presented. Application does not support the ad's orientation.");
    return false;
  }
  return true;
}

void DVAInterstitial::presentFromRootViewController(uikit::ViewController& controller) {
  if (!canPresentFullScreen()) return;
  DVALTR::sharedInstance().recordTimestampForLabel("native:view_show");
  if (slot_->isMediating()) {
    // The network that filled it shows its own interstitial.
    slot_->presentMediatedInterstitialFromRootViewController(&controller);
    // The error is built now, while the slot still knows the request it loaded;
    // slotShouldLoadRequestError hands it out when a later load is refused.
    hasBeenUsed_ = true;
    alreadyUsedError_ = DVARequestError::errorWithCode(kDVAErrorInterstitialAlreadyUsed, slot_->loadingRequest());
    return;
  }
  if (DVAAdView* view = slot_->adView()) view->setDelegate({});
  // The controller is gone after a presentation or a dismissal. setHasBeenUsed(false) can bring a
  // caller here again, and then a new one is made for the same slot.
  if (!viewController_) viewController_ = DVAInterstitialViewController::initWithSlot(slot_);
  if (viewController_) {
    viewController_->setSupportedInterfaceOrientations(slot_->ad() ? slot_->ad()->supportedOrientations()
                                                                   : kDVAOrientationMaskAll);
    viewController_->setSlot(slot_);
    // Reported before the controller is asked to present, not after it has succeeded.
    slot_->didMakeAdImpression();
    // A std::exception from presenting is logged and goes no further. The code below still runs,
    // so the interstitial counts as used after a failed attempt as well.
    try {
      viewController_->presentFromViewControllerCompletion(&controller, {});
    } catch (const std::exception& exception) {
      logPublic(std::string("Presenting the interstitial threw exception: ") + exception.what() +
                " with trace: (not available)");
    }
    viewController_.reset();
  }
  hasBeenUsed_ = true;
  alreadyUsedError_ = DVARequestError::errorWithCode(kDVAErrorInterstitialAlreadyUsed, slot_->loadingRequest());
}

// ---- answers to the slot ----

std::optional<bool> DVAInterstitial::slotShouldLoadRequestError(DVASlot&, const DVARequest& request,
                                                                std::optional<DVARequestError>* error) {
  // True lets the slot go on loading. Once used, the load is refused with the error stored at
  // presentation, or with one made from the refused request when the flag was set from outside.
  // `error` may be null; the message is logged either way.
  if (!hasBeenUsed_) return true;
  DVARequestError used = alreadyUsedError_.value_or(DVARequestError::errorWithCode(kDVAErrorInterstitialAlreadyUsed, &request));
  logPublic(describe(used));
  if (error) *error = used;
  return false;
}

void DVAInterstitial::slotWillLoadAdWithRequest(DVASlot&, const DVARequest&) { trace("request"); }

std::optional<foundation::Dictionary> DVAInterstitial::coordinatesOfContentInScreen() {
  auto* view = slot_ ? slot_->adView() : nullptr;
  if (!view) return std::nullopt;
  return DVAViewUtilities::positionOfViewInScreen(*view, uikit::Window::mainScreenBounds());
}

// Called on the thread the click arrives on, without the hop through onMain that the screen events
// take.
void DVAInterstitial::slotDidReceiveAdClick(DVASlot&) {
  trace("click");
  if (auto d = delegate()) d->interstitialDidReceiveAdClick(*this);
}

std::optional<bool> DVAInterstitial::slotShouldChangeAudioSessionCategoryTo(DVASlot&, const std::string& category) {
  auto d = delegate();
  // Just an explicit false from the delegate refuses the change: a missing delegate and an empty
  // answer both give true.
  return d ? d->adShouldChangeAudioSessionToCategory(*this, category).value_or(true) : true;
}

// The weak capture keeps a waiting block from prolonging the interstitial's life. Once the block
// runs, `self` holds the interstitial until it returns, so the delegate may drop the last outside
// reference during its callback.
void DVAInterstitial::onMain(std::function<void(DVAInterstitial&)> block) {
  DVARunOnMainThread([weak = weak_from_this(), block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void DVAInterstitial::slotFinishedLoadingAdContent(DVASlot&) {
  onMain([](DVAInterstitial& self) {
    // The trace comes before the delegate, which may present the ad straight from this callback;
    // the "received" line then still precedes "presented".
    self.trace("received");
    if (auto d = self.delegate()) d->interstitialDidReceiveAd(self);
  });
}

void DVAInterstitial::slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError& error) {
  // The error is captured by copy, because the slot's reference need not outlive this call when
  // the block runs later.
  onMain([error](DVAInterstitial& self) {
    self.trace("failed", {{"code", foundation::Value(static_cast<std::int64_t>(error.code()))},
                          {"message", foundation::Value(error.localizedDescription().value_or(""))}});
    if (auto d = self.delegate()) d->interstitialDidFailToReceiveAdWithError(self, error);
  });
}

void DVAInterstitial::slotWillPresentScreen(DVASlot&) {
  onMain([](DVAInterstitial& self) {
    self.trace("presented");
    if (auto d = self.delegate()) d->interstitialWillPresentScreen(self);
  });
}

void DVAInterstitial::slotWillDismissScreen(DVASlot&) {
  onMain([](DVAInterstitial& self) {
    if (auto d = self.delegate()) d->interstitialWillDismissScreen(self);
  });
}

void DVAInterstitial::slotDidDismissScreen(DVASlot&) {
  // Posted, not run in place: this arrives from inside the slot's and the controller's own
  // dismissal, and the slot's ad view (or, through the delegate, the whole interstitial) must not
  // go away under them.
  dispatch::main().async([weak = weak_from_this()] {
    // Holding `self` to the end of the block lets the delegate release the interstitial in its
    // callback. The slot is invalidated and the controller dropped before the delegate is told, so
    // the application hears of the dismissal when the old ad is already put away.
    auto self = weak.lock();
    if (!self) return;
    if (self->slot_) self->slot_->invalidate();
    self->viewController_.reset();
    self->trace("dismissed");
    if (auto d = self->delegate()) d->interstitialDidDismissScreen(*self);
  });
}

void DVAInterstitial::slotWillLeaveApplication(DVASlot&) {
  onMain([](DVAInterstitial& self) {
    self.trace("leave_app");
    if (auto d = self.delegate()) d->interstitialWillLeaveApplication(self);
  });
}

bool DVAInterstitial::slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                       std::optional<DVARequestError>* error) {
  // The same test that canPresentFullScreen repeats before showing, so an ad with unsupported
  // orientations is turned down when it arrives, with the reason in `error`.
  return DVAInterstitialPoolEntry::slotProcessesAdResponse(slot, ad, error);
}

bool DVAInterstitial::slotShouldProcessMediatedAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                               std::optional<DVARequestError>*) {
  // Makes this interstitial the one the ad asks for its connector class (connectorClassForAd).
  // Mediated ads are accepted without the orientation test.
  if (ad) ad->setMediationDelegate(weak_from_this());
  return true;
}

void DVAInterstitial::trace(const std::string& what,
                            const std::vector<std::pair<std::string, foundation::Value>>& extra) {
  if (traced_ && DVAAdTraceEnabled()) DVAAdTraceRecord("interstitial", adUnitID_, what, extra);
}

// ---- the creative's "reward" messages ----

void DVAInterstitial::rewardedClipAdVMSGHandlerDidReceiveStartVideoNotification(DVARewardedClipAdVMSGHandler&) {
  // The reward callbacks belong to an interface of their own, so the cast finds out whether the
  // delegate has it too. With no delegate, or one without that interface, the message is dropped.
  if (auto d = std::dynamic_pointer_cast<DVAInterstitialRewardedClipAdDelegate>(delegate())) {
    d->interstitialDidStartPlayingRewardedClipAd(*this);
  }
}

void DVAInterstitial::rewardedClipAdVMSGHandlerDidReceiveRewardNotificationWithRewardItem(
    DVARewardedClipAdVMSGHandler&, std::shared_ptr<const DVAAdReward> reward) {
  if (auto d = std::dynamic_pointer_cast<DVAInterstitialRewardedClipAdDelegate>(delegate())) {
    d->interstitialDidRewardUserWithReward(*this, std::move(reward));
  }
}

// ---- VURInterstitial ----

std::shared_ptr<VURInterstitial> VURInterstitial::initWithAdUnitID(const std::string& adUnitID,
                                                                   DVASlotEnvironment environment) {
  return std::shared_ptr<VURInterstitial>(new VURInterstitial(adUnitID, std::move(environment)));
}

std::shared_ptr<DVACorrelator> VURInterstitial::correlator() const { return slot() ? slot()->correlator() : nullptr; }

void VURInterstitial::setCorrelator(std::shared_ptr<DVACorrelator> correlator) {
  if (!correlator) return;
  createSlot();
  slot()->setCorrelator(std::move(correlator));
}

void VURInterstitial::presentFromRootViewController(uikit::ViewController& controller) {
  // Returns before the base class sets the used flag, so this refusal does not use up the
  // interstitial. The flag is set by the application or by
  // slotNotifyPublisherToRenderCustomRenderingAdError.
  if (customAdRenderingEnabled_) {
    DVALogger::sharedInstance().logPublicMessage(
        "Custom ad rendering is enabled. Please directly present the interstitial from the root view controller.");
    return;
  }
  DVAInterstitial::presentFromRootViewController(controller);
}

void VURInterstitial::slotDidReceiveAppEventWithInfo(DVASlot&, const std::string& name,
                                                     const std::optional<std::string>& info) {
  if (auto d = appEventDelegate_.lock()) d->interstitialDidReceiveAppEventWithInfo(*this, name, info);
}

// A running request gives way once the correlator was reset since it started.
std::optional<bool> VURInterstitial::slotShouldPreemptInProgressRequest(DVASlot& slot) {
  // An ID of 0 means that no load has recorded one yet, so there is nothing to preempt. For
  // example, a load started at ID 7 gives way once the correlator reports 8, and goes on while it
  // still reports 7. Without a correlator the answer is false.
  const auto& c = slot.correlator();
  return c && previousCorrelationID_ != 0 && c->correlationID() != previousCorrelationID_;
}

void VURInterstitial::slotWillLoadAdWithRequest(DVASlot& slot, const DVARequest& request) {
  // Recorded as the load starts, so that slotShouldPreemptInProgressRequest compares with the ID
  // this request began with. Without a correlator the earlier value stays.
  if (const auto& c = slot.correlator()) previousCorrelationID_ = c->correlationID();
  DVAInterstitial::slotWillLoadAdWithRequest(slot, request);
}

std::optional<bool> VURInterstitial::slotNotifyPublisherToRenderCustomRenderingAdError(
    DVASlot& slot, const std::shared_ptr<DVAAd>& ad, std::optional<DVARequestError>* error) {
  // From here on presentFromRootViewController refuses, as showing the ad is left to the
  // application.
  customAdRenderingEnabled_ = true;
  auto d = customRenderedInterstitialDelegate_.lock();
  if (!d || !ad) {
    if (error) {
      *error = VURCustomRenderedAd::nonconformingDelegateError("VURCustomRenderedInterstitialDelegate", "Interstitial",
                                                               description(), d.get());
    }
    // False tells the slot that nobody took the ad, because the delegate is missing or gone or
    // there is no ad.
    return false;
  }
  // The rendered ad gets this interstitial as its event handler, through which recordClick,
  // recordCustomAdImpression and finishedRenderingAdView come back. shared_from_this yields the
  // base type, hence the cast.
  auto rendered = VURCustomRenderedAd::withAd(*ad, std::static_pointer_cast<VURInterstitial>(shared_from_this()));
  // The slot must know that rendering has begun before the delegate gets the ad, since the
  // delegate may call finishedRenderingAdView from inside its callback.
  slot.willStartAdRendering();
  d->interstitialDidReceiveCustomRenderedAd(*this, rendered);
  return true;
}

void VURInterstitial::recordClick() {
  if (slot()) slot()->pingClickURLs();
}

// Stands in for the impression that the base class reports on presenting, a path custom-rendered
// ads do not take, and also pings the manual tracking URLs.
void VURInterstitial::recordCustomAdImpression() {
  if (!slot()) return;
  slot()->didMakeAdImpression();
  slot()->pingManualTrackingURLs();
}

// Completes what willStartAdRendering began: the slot now counts the ad as received. The view
// itself is not used.
void VURInterstitial::finishedRenderingAdView(uikit::View*) {
  if (slot()) slot()->didReceiveValidAd();
}

}  // namespace brimvale::ads
