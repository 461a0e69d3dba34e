#include "ads/render/DVAVideoPlayerVMSGHandler.h"

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAVideoPlayer.h"
#include "foundation/Text.h"

namespace brimvale::ads {
namespace {

const std::string* find(const DVAVMSGHandler::Parameters& parameters, const std::string& key) {
  auto it = parameters.find(key);
  return it == parameters.end() ? nullptr : &it->second;
}

double doubleOrZero(const DVAVMSGHandler::Parameters& parameters, const std::string& key) {
  const std::string* text = find(parameters, key);
  return text ? foundation::text::doubleValue(*text) : 0;
}

DVAVideoPlayer* playerOf(DVAAdView* adView) { return adView ? adView->videoPlayer() : nullptr; }

}  // namespace

const DVAVMSGHandler::ActionTable* DVAVideoPlayerVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVAVideoPlayerVMSGHandler>({
      {"video", &DVAVideoPlayerVMSGHandler::adViewDidReceiveVideoAction},
  });
  return &table;
}

const DVAVMSGHandler::ActionTable& DVAVideoPlayerVMSGHandler::subActionBlockDictionary() {
  using H = DVAVideoPlayerVMSGHandler;
  static const ActionTable table = makeActionTable<H>({
      {"new", &H::adViewDidReceiveNewAction},
      {"position", &H::adViewDidReceivePositionAction},
      {"src", &H::adViewDidReceiveSrcAction},
      {"load", &H::adViewDidReceiveLoadAction},
      {"play", &H::adViewDidReceivePlayAction},
      {"pause", &H::adViewDidReceivePauseAction},
      {"volume", &H::adViewDidReceiveVolumeAction},
      {"muted", &H::adViewDidReceiveMutedAction},
      {"currentTime", &H::adViewDidReceiveCurrentTimeAction},
      {"hide", &H::adViewDidReceiveHideAction},
      {"show", &H::adViewDidReceiveShowAction},
      {"rotation", &H::adViewDidReceiveRotationAction},
  });
  return table;
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveVideoAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* action = find(parameters, "action");
  if (!action || !adView) return;
  const auto& table = subActionBlockDictionary();
  auto it = table.find(*action);
  if (it != table.end()) it->second(*this, adView, parameters);
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveNewAction(DVAAdView* adView, const Parameters& parameters) {
  adViewDidReceivePositionAction(adView, parameters);
  adView->setUpVideoPlayerWithURL("");
}

void DVAVideoPlayerVMSGHandler::adViewDidReceivePositionAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string *x = find(parameters, "x"), *y = find(parameters, "y"), *w = find(parameters, "w"),
                    *h = find(parameters, "h");
  uikit::Rect frame;
  if (x && y && w && h) {
    using foundation::text::doubleValue;
    frame = {doubleValue(*x), doubleValue(*y), doubleValue(*w), doubleValue(*h)};
  }
  adView->setCachedVideoPlayerFrame(frame);
  adView->setNeedsLayout();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveSrcAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* src = find(parameters, "src");
  adView->setUpVideoPlayerWithURL(src ? *src : std::string());
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveLoadAction(DVAAdView* adView, const Parameters&) {
  if (auto* player = playerOf(adView)) player->load();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceivePlayAction(DVAAdView* adView, const Parameters&) {
  if (auto* player = playerOf(adView)) player->play();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceivePauseAction(DVAAdView* adView, const Parameters&) {
  if (auto* player = playerOf(adView)) player->pause();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveVolumeAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* volume = find(parameters, "volume");
  auto* player = playerOf(adView);
  if (volume && player) player->setVolume(static_cast<float>(foundation::text::doubleValue(*volume)));
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveMutedAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* muted = find(parameters, "muted");
  auto* player = playerOf(adView);
  if (muted && player) player->setMuted(foundation::text::boolValue(*muted));
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveCurrentTimeAction(DVAAdView* adView, const Parameters& parameters) {
  if (auto* player = playerOf(adView)) player->seekToTime(doubleOrZero(parameters, "time"));
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveHideAction(DVAAdView* adView, const Parameters&) {
  adView->hideVideo();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveShowAction(DVAAdView* adView, const Parameters&) {
  adView->showVideo();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveRotationAction(DVAAdView* adView, const Parameters& parameters) {
  adView->rotateVideoToDegrees(doubleOrZero(parameters, "degrees"));
}

}  // namespace brimvale::ads
