#pragma once
// What the rendering side needs of the slot whose ad it shows: the full-screen controllers, the
// takeover, the overlay presenters, the swipe and MRAID page handlers and the opener's hand-offs
// reach the slot through this interface, so the rendering side never depends on the request side
// that implements it. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/model/DVAAdSize.h"
#include "ads/render/DVAAppEventVMSGHandler.h"
#include "ads/render/DVAAppNotifications.h"
#include "ads/render/DVAOpener.h"

namespace brimvale::ads {

class DVAAdView;
class DVAAdViewDelegate;
class DVAIntermission;
class DVASwipeToViewControllerConfigurations;

class DVARenderSlot : public DVAOpenerSlot, public DVAAppEventReceiver {
public:
  ~DVARenderSlot() override = default;

  // The object the slot's notifications are posted with (a slot's "did leave window").
  virtual const void* notificationObject() const = 0;
  // True while the slot holds a valid ad.
  virtual bool hasValidAd() const = 0;
  virtual const DVAAdType& adType() const = 0;
  // Null once the slot is invalidated.
  virtual DVAAdView* adView() const = 0;
  // The delegate of the slot's own ad view.
  virtual std::shared_ptr<DVAAdViewDelegate> slotAdViewDelegate() const = 0;
  virtual const void* placement() const = 0;

  // ---- the screen takeover ----
  virtual std::shared_ptr<DVAIntermission> intermission() const = 0;
  virtual void setIntermission(std::weak_ptr<DVAIntermission> intermission) = 0;
  virtual void adWillPresentScreen() = 0;
  virtual void adWillDismissScreen() = 0;
  virtual void adDidDismissScreen() = 0;
  virtual void interstitialViewWillAppear() = 0;
  virtual void interstitialViewWillDisappear() = 0;
  virtual bool shouldChangeAudioSessionCategoryTo(const std::string& category) = 0;

  // ---- the creative's page ----
  // "mraidLoaded" from the creative.
  virtual void MRAIDAdDidLoad() = 0;
  // The current ad's swipe configuration, or null.
  virtual std::shared_ptr<DVASwipeToViewControllerConfigurations> swipeToViewControllerConfigurations() = 0;
  virtual void enableSwipeToViewController() = 0;
  virtual void disableSwipeToViewController() = 0;
};

}  // namespace brimvale::ads
