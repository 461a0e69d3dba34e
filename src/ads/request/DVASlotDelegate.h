#pragma once
// What a slot reports and to whom: the values of its state, the notification it listens to, and
// its owner (the public banner view or interstitial) and the delegates for load results, screen
// events, responses and the view-hierarchy keys. The slot holds each delegate weakly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/model/DVAAd.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequest.h"
#include "ads/model/DVARequestError.h"
#include "ads/render/DVAAppNotifications.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAInAppPurchaseDelegate;
class DVASlot;

// The values of DVASlot::state(). Every state between a request and a valid or invalid ad
// (2 to 5) is bounded; 8 is final.
enum DVASlotStateValue : long {
  kDVASlotStateReset = 0,
  kDVASlotStateCoreFailed = 1,
  kDVASlotStateRequestingAdURL = 2,
  kDVASlotStateReceivedAdURL = 3,
  kDVASlotStateFetching = 4,  // or processing a mediation response
  kDVASlotStateRendering = 5,
  kDVASlotStateValidAd = 6,
  kDVASlotStateInvalidAd = 7,
  kDVASlotStateInvalidated = 8,
};

// The owning public object (banner view, interstitial). Every method is optional: a method that
// answers std::optional returns nothing when the owner has no opinion.
class DVASlotDelegate {
public:
  virtual ~DVASlotDelegate() = default;
  // 1 for a banner view, 2 for an interstitial, 0 otherwise (sent to the core page).
  virtual long slotRequestedAdType() const { return 0; }
  // False refuses the load; `error` may say why (else code 0 with the request is reported).
  virtual std::optional<bool> slotShouldLoadRequestError(DVASlot& /*slot*/, const DVARequest& /*request*/,
                                                         std::optional<DVARequestError>* /*error*/) {
    return std::nullopt;
  }
  virtual std::optional<bool> slotShouldReloadCurrentRequest(DVASlot& /*slot*/) { return std::nullopt; }
  virtual std::optional<bool> slotShouldPreemptInProgressRequest(DVASlot& /*slot*/) { return std::nullopt; }
  virtual void slotWillLoadAdWithRequest(DVASlot& /*slot*/, const DVARequest& /*request*/) {}
  // The view to show: the slot's ad view or a mediated network's view. nullptr: the current ad
  // view is no longer usable (the ad type changed).
  virtual void slotDidReceiveAdView(DVASlot& /*slot*/, uikit::View* /*adView*/) {}
  virtual void slotContentSizeDidChange(DVASlot& /*slot*/, uikit::Size /*size*/) {}
  virtual std::optional<std::vector<DVAAdSize>> validAdSizes() { return std::nullopt; }
  virtual void slotWillResizeToAdSize(DVASlot& /*slot*/, DVAAdSize /*size*/) {}
  virtual void setAdSizeAndReload(DVAAdSize /*size*/, bool /*reload*/) {}
  virtual std::optional<uikit::Rect> bounds() { return std::nullopt; }
  // The owner's frame in its superview (named apart from a view's own frame()).
  virtual std::optional<uikit::Rect> slotFrame() { return std::nullopt; }
  // The owner's frame in its window's coordinates (the public banner view); nothing otherwise.
  virtual std::optional<uikit::Rect> frameInInterface() { return std::nullopt; }
  // Where the ad's content is on the screen ("x", "y", "width", "height", "visible"); nothing
  // when the owner cannot tell.
  virtual std::optional<foundation::Dictionary> coordinatesOfContentInScreen() { return std::nullopt; }
  virtual uikit::ViewController* rootViewController() { return nullptr; }
  // The same controller, held weakly, for what may present from it later (mediated networks).
  virtual std::weak_ptr<uikit::ViewController> rootViewControllerReference() { return {}; }
  // Who takes the purchases the owner's creatives offer; nobody by default.
  virtual std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate() { return nullptr; }
  // The view a swipe to the product page starts on (the swipe's rectangles are in its coordinates).
  virtual uikit::View* swipeToViewControllerView() { return nullptr; }
  virtual void slotDidReceiveAppEventWithInfo(DVASlot& /*slot*/, const std::string& /*name*/,
                                              const std::optional<std::string>& /*info*/) {}
  // Nothing: custom rendering is not supported by the owner.
  virtual std::optional<bool> slotNotifyPublisherToRenderCustomRenderingAdError(
      DVASlot& /*slot*/, const std::shared_ptr<DVAAd>& /*ad*/, std::optional<DVARequestError>* /*error*/) {
    return std::nullopt;
  }
  virtual void slotDidReceiveAdClick(DVASlot& /*slot*/) {}
  // The shown ad made its impression (its impression URLs are pinged by then).
  virtual void slotDidMakeAdImpression(DVASlot& /*slot*/) {}
  virtual std::optional<bool> slotShouldChangeAudioSessionCategoryTo(DVASlot& /*slot*/,
                                                                     const std::string& /*category*/) {
    return std::nullopt;
  }
};

class DVASlotAdLoadDelegate {
public:
  virtual ~DVASlotAdLoadDelegate() = default;
  virtual void slotFinishedLoadingAdContent(DVASlot& slot) = 0;
  virtual void slotDidFailToLoadAdContentWithError(DVASlot& slot, const DVARequestError& error) = 0;
};

class DVASlotAdEventDelegate {
public:
  virtual ~DVASlotAdEventDelegate() = default;
  virtual void slotWillPresentScreen(DVASlot& /*slot*/) {}
  virtual void slotWillDismissScreen(DVASlot& /*slot*/) {}
  virtual void slotDidDismissScreen(DVASlot& /*slot*/) {}
  virtual void slotWillLeaveApplication(DVASlot& /*slot*/) {}
};

// May veto or take over a response: false with an error fails the load, false without one means
// the delegate has taken the ad over.
class DVASlotAdResponseDelegate {
public:
  virtual ~DVASlotAdResponseDelegate() = default;
  virtual bool slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>* error) = 0;
  virtual bool slotShouldProcessMediatedAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                        std::optional<DVARequestError>* error) = 0;
};

class DVASlotAdKeyDelegate {
public:
  virtual ~DVASlotAdKeyDelegate() = default;
  virtual void cacheViewHierarchyInformationForSlot(DVASlot& slot) = 0;
  virtual foundation::Dictionary viewHierarchyInformationForSlot(DVASlot& slot) = 0;
};

}  // namespace brimvale::ads
