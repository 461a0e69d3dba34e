#pragma once
// "reward": the rewarded creative's video started ("action" "video_start") or the user earned the
// reward ("action" "grant", with "type" and the decimal "amount"). Both go to the ad view's
// rewardedClipAdVMSGHandlerDelegate; any other action is ignored.
#include <memory>

#include "ads/model/DVAAdReward.h"
#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

class DVARewardedClipAdVMSGHandler;

// Told of the two actions, on the main thread. Every method is optional.
class DVARewardedClipAdVMSGHandlerDelegate {
public:
  virtual ~DVARewardedClipAdVMSGHandlerDelegate() = default;
  virtual void rewardedClipAdVMSGHandlerDidReceiveStartVideoNotification(DVARewardedClipAdVMSGHandler& /*handler*/) {}
  // `reward` is null when the message carried no type or no decimal amount.
  virtual void rewardedClipAdVMSGHandlerDidReceiveRewardNotificationWithRewardItem(
      DVARewardedClipAdVMSGHandler& /*handler*/, std::shared_ptr<const DVAAdReward> /*reward*/) {}
};

class DVARewardedClipAdVMSGHandler : public DVAVMSGHandler {
public:
  const ActionTable* actionBlockDictionary() const override;

  void adViewDidReceiveRewardedClipAdAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveStartVideoAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveGrantRewardAction(DVAAdView* adView, const Parameters& parameters);
};

}  // namespace brimvale::ads
