/*
 * Routes the creative's "reward" message to the ad view's delegate. The action table leads to one
 * entry method, which reads "action" and calls the start or the grant method. Both of these need
 * an ad view and ask it for its delegate only when the message comes in. The methods store
 * nothing, so one message has no effect on how the next is handled.
 */
#include "ads/render/DVARewardedClipAdVMSGHandler.h"

#include "ads/render/DVAAdView.h"
#include "foundation/Lookup.h"

namespace brimvale::ads {
namespace {

// The parameter under `key`, copied: the reward keeps it.
std::optional<std::string> copyOf(const DVAVMSGHandler::Parameters& parameters, const std::string& key) {
  const std::string* value = foundation::lookup(parameters, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

const DVAVMSGHandler::ActionTable* DVARewardedClipAdVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVARewardedClipAdVMSGHandler>({
      {"reward", &DVARewardedClipAdVMSGHandler::adViewDidReceiveRewardedClipAdAction},
  });
  return &table;
}

void DVARewardedClipAdVMSGHandler::adViewDidReceiveRewardedClipAdAction(DVAAdView* adView,
                                                                        const Parameters& parameters) {
  // Without an "action" this is nullopt, which equals neither string, so the message is dropped
  // like one with an unknown action.
  auto action = copyOf(parameters, "action");
  if (action == "video_start") {
    adViewDidReceiveStartVideoAction(adView, parameters);
  } else if (action == "grant") {
    adViewDidReceiveGrantRewardAction(adView, parameters);
  }
}

void DVARewardedClipAdVMSGHandler::adViewDidReceiveStartVideoAction(DVAAdView* adView, const Parameters&) {
  if (!adView) return;
  if (auto delegate = adView->rewardedClipAdVMSGHandlerDelegate()) {
    delegate->rewardedClipAdVMSGHandlerDidReceiveStartVideoNotification(*this);
  }
}

void DVARewardedClipAdVMSGHandler::adViewDidReceiveGrantRewardAction(DVAAdView* adView, const Parameters& parameters) {
  if (!adView) return;
  // A missing "type" or "amount" goes in as nullopt. The delegate is called whatever comes out, so
  // it has to expect a null reward.
  auto reward = DVAAdReward::initWithRewardTypeRewardAmount(copyOf(parameters, "type"), copyOf(parameters, "amount"));
  if (auto delegate = adView->rewardedClipAdVMSGHandlerDelegate()) {
    delegate->rewardedClipAdVMSGHandlerDidReceiveRewardNotificationWithRewardItem(*this, std::move(reward));
  }
}

}  // namespace brimvale::ads
