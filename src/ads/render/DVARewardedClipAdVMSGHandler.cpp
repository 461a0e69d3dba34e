#include "ads/render/DVARewardedClipAdVMSGHandler.h"

#include "ads/render/DVAAdView.h"

namespace brimvale::ads {
namespace {

std::optional<std::string> find(const DVAVMSGHandler::Parameters& parameters, const std::string& key) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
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
  auto action = find(parameters, "action");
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
  auto reward = DVAAdReward::initWithRewardTypeRewardAmount(find(parameters, "type"), find(parameters, "amount"));
  if (auto delegate = adView->rewardedClipAdVMSGHandlerDelegate()) {
    delegate->rewardedClipAdVMSGHandlerDidReceiveRewardNotificationWithRewardItem(*this, std::move(reward));
  }
}

}  // namespace brimvale::ads
