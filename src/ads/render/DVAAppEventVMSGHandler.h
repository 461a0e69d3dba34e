#pragma once
// "appEvent": an event the creative sends to the publisher through the slot. Events wait until
// the ad has been placed and are then delivered once, in the order they came.
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

// What the handler needs of the slot.
class DVAAppEventReceiver {
public:
  virtual ~DVAAppEventReceiver() = default;
  // False until the ad has been placed.
  virtual bool hasPlacement() const = 0;
  // Passes the event to the publisher's delegate, when it takes app events.
  virtual void didReceiveAppEventWithInfo(const std::string& name, const std::optional<std::string>& info) = 0;
};

class DVAAppEventVMSGHandler : public DVAVMSGHandler {
public:
  explicit DVAAppEventVMSGHandler(std::weak_ptr<DVAAppEventReceiver> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<DVAAppEventReceiver> slot() const { return slot_.lock(); }

  const ActionTable* actionBlockDictionary() const override;
  // Held while the slot has no placement, and also when the slot is gone.
  bool shouldBufferNotification(const DVANotification& notification, DVAAdView* adView) override;

  void adViewDidReceiveAppEventNotification(DVAAdView* adView, const Parameters& parameters);

private:
  std::weak_ptr<DVAAppEventReceiver> slot_;
};

}  // namespace brimvale::ads
