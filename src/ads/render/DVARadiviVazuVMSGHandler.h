#pragma once
// The visibility messages: "trackRadiviVazuUnit" and "untrackRadiviVazuUnit" from a creative
// (they move the reports between the core page and the creative through the ad view's reporter),
// and "untrackRadiviVazuUnit" and "visibilityChanged" from the core page, passed to the delegate
// (the core web view) by the unit's "hashCode". In an ad view's handler list it has no delegate.
#include <cstdint>
#include <memory>

#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

class DVARadiviVazuVMSGHandlerDelegate {
public:
  virtual ~DVARadiviVazuVMSGHandlerDelegate() = default;
  virtual void radiviVazuVMSGHandlerDidReceiveVisibilityNotificationForRadiviVazuID(bool visible,
                                                                                    std::uint64_t identifier) = 0;
  virtual void radiviVazuVMSGHandlerDidReceiveUntrackNotificationForRadiviVazuID(std::uint64_t identifier) = 0;
};

class DVARadiviVazuVMSGHandler : public DVAVMSGHandler {
public:
  DVARadiviVazuVMSGHandler() = default;
  explicit DVARadiviVazuVMSGHandler(std::weak_ptr<DVARadiviVazuVMSGHandlerDelegate> delegate)
      : delegate_(std::move(delegate)) {}

  std::shared_ptr<DVARadiviVazuVMSGHandlerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVARadiviVazuVMSGHandlerDelegate> delegate) { delegate_ = std::move(delegate); }

  const ActionTable* actionBlockDictionary() const override;

  void trackRadiviVazuUnit(DVAAdView* adView, const Parameters& parameters);
  void untrackRadiviVazuUnit(DVAAdView* adView, const Parameters& parameters);
  void visibilityChanged(DVAAdView* adView, const Parameters& parameters);

private:
  std::weak_ptr<DVARadiviVazuVMSGHandlerDelegate> delegate_;
};

}  // namespace brimvale::ads
