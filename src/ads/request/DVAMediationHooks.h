#pragma once
// Where the request side reaches mediation. The mediation library sits above the slot and the
// rewarded ad, so it installs these hooks once at start-up (DVAMInstallMediation); without them a
// mediation response fails with the adapter error and no adapter names are advertised.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/model/DVAAdSize.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAAd;
class DVASlot;
class DVARewardedClipAd;

// A slot's mediation side: one per slot, for the slot's whole life. Main thread.
class DVASlotMediationExtension {
public:
  virtual ~DVASlotMediationExtension() = default;
  // Takes a mediation response over; ends by filling or failing the slot.
  virtual void processMediationAdResponse(const std::shared_ptr<DVAAd>& ad) = 0;
  // The slot starts a new load or drops its pending actions: stop the networks being asked.
  virtual void cancel() = 0;
  // The adapter class of the network whose ad is on show; nothing when none.
  virtual std::optional<std::string> receivedAdapterClassName() const = 0;
  // Whether the network on show could follow the new ad type.
  virtual bool changeAdTypeTo(const DVAAdType& type) = 0;
  virtual void presentInterstitialFromRootViewController(uikit::ViewController* controller) = 0;
};

// A rewarded ad's mediation side. Main thread.
class DVARewardedClipAdMediationExtension {
public:
  virtual ~DVARewardedClipAdMediationExtension() = default;
  virtual void processMediationAd(const std::shared_ptr<DVAAd>& ad) = 0;
  // False when no network has a video ready.
  virtual bool presentMediatedRewardedClipAdFromViewController(uikit::ViewController& controller) = 0;
};

struct DVAMediationHooks {
  std::function<std::unique_ptr<DVASlotMediationExtension>(std::weak_ptr<DVASlot>)> makeSlotExtension;
  std::function<std::shared_ptr<DVARewardedClipAdMediationExtension>(std::weak_ptr<DVARewardedClipAd>)>
      makeRewardedClipAdExtension;
  // The "adapter_class_names" of the SDK constants, each time they arrive.
  std::function<void(const std::optional<std::vector<std::string>>&)> updateAvailableAdapterNames;
};

void DVASetMediationHooks(DVAMediationHooks hooks);
DVAMediationHooks DVAInstalledMediationHooks();

}  // namespace brimvale::ads
