/*
 * Translates a creative's "video" messages into calls on the ad view and its video player.
 * Dispatch has two steps: the message name selects adViewDidReceiveVideoAction, whose "action"
 * parameter then selects a method from a second table. Frame, visibility, source and rotation go
 * to the ad view, while playback, volume and seeking go to the player if there is one. Numbers
 * arrive as text and pass through boundedOrZero before use.
 */
#include "ads/render/DVAVideoPlayerVMSGHandler.h"

#include "ads/core/DVABounds.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAVideoPlayer.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"

namespace brimvale::ads {
namespace {

// A number the creative sent, kept within `limits` (0 when it is missing).
double boundedOrZero(const DVAVMSGHandler::Parameters& parameters, const std::string& key, std::string_view name,
                     DVALimits limits, std::string_view unit) {
  // A missing key gives 0 without consulting the limits, so a caller for whom 0 is a real command
  // must check for the key itself.
  const std::string* text = foundation::lookup(parameters, key);
  return text ? DVABoundedNumber(name, foundation::text::doubleValue(*text), limits, 0, unit) : 0;
}

// Covers both a null view and a view without a player, so callers need only one test.
DVAVideoPlayer* playerOf(DVAAdView* adView) { return adView ? adView->videoPlayer() : nullptr; }

}  // namespace

const DVAVMSGHandler::ActionTable* DVAVideoPlayerVMSGHandler::actionBlockDictionary() const {
  // Built on the first call and shared by all handlers of this class; being static, it stays valid
  // behind the returned pointer.
  static const ActionTable table = makeActionTable<DVAVideoPlayerVMSGHandler>({
      {"video", &DVAVideoPlayerVMSGHandler::adViewDidReceiveVideoAction},
  });
  return &table;
}

const DVAVMSGHandler::ActionTable& DVAVideoPlayerVMSGHandler::subActionBlockDictionary() {
  using H = DVAVideoPlayerVMSGHandler;
  // The keys are the exact, case-sensitive "action" values. The table's actions cast the handler
  // to this class, so they must be called with an instance of it.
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
  const std::string* action = foundation::lookup(parameters, "action");
  // This check lets the methods below use adView without testing it; calling those directly with a
  // null view would break that rule.
  if (!action || !adView) return;
  const auto& table = subActionBlockDictionary();
  auto it = table.find(*action);
  if (it != table.end()) it->second(*this, adView, parameters);
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveNewAction(DVAAdView* adView, const Parameters& parameters) {
  // The frame is cached before the player is set up, so the position is already known by then. The
  // same message carries both, and without all four coordinates the cached frame is empty.
  adViewDidReceivePositionAction(adView, parameters);
  adView->setUpVideoPlayerWithURL("");
}

uikit::Rect DVAVideoPlayerVMSGHandler::videoFrameFromParameters(const Parameters& parameters) {
  uikit::Rect frame;
  // All or nothing: x, y and w without h leave the frame empty rather than giving a video of zero
  // height at that place.
  if (foundation::lookup(parameters, "x") && foundation::lookup(parameters, "y") && foundation::lookup(parameters, "w") && foundation::lookup(parameters, "h")) {
    // A position may be negative, placing the video partly outside the view, but a size starts at
    // 0.
    constexpr DVALimits kPosition{-kDVAMaximumViewExtent, kDVAMaximumViewExtent};
    constexpr DVALimits kSize{0, kDVAMaximumViewExtent};
    frame = {boundedOrZero(parameters, "x", "the video's x", kPosition, "pt"),
             boundedOrZero(parameters, "y", "the video's y", kPosition, "pt"),
             boundedOrZero(parameters, "w", "the video's width", kSize, "pt"),
             boundedOrZero(parameters, "h", "the video's height", kSize, "pt")};
  }
  return frame;
}

void DVAVideoPlayerVMSGHandler::adViewDidReceivePositionAction(DVAAdView* adView, const Parameters& parameters) {
  adView->setCachedVideoPlayerFrame(videoFrameFromParameters(parameters));
  // Caching the frame does not move anything by itself; the layout request is what asks for it to
  // be applied.
  adView->setNeedsLayout();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveSrcAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* src = foundation::lookup(parameters, "src");
  // A message without "src" is passed on as an empty address, not ignored.
  adView->setUpVideoPlayerWithURL(src ? *src : std::string());
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveLoadAction(DVAAdView* adView, const Parameters&) {
  // The player's load does nothing, since loading begins with the source; the action is still
  // accepted so that the message has a handler.
  if (auto* player = playerOf(adView)) player->load();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceivePlayAction(DVAAdView* adView, const Parameters&) {
  if (auto* player = playerOf(adView)) player->play();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceivePauseAction(DVAAdView* adView, const Parameters&) {
  if (auto* player = playerOf(adView)) player->pause();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveVolumeAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* volume = foundation::lookup(parameters, "volume");
  auto* player = playerOf(adView);
  // The key is checked first because boundedOrZero would turn a missing volume into 0 and silence
  // the video.
  if (volume && player)
    player->setVolume(static_cast<float>(boundedOrZero(parameters, "volume", "the video's volume", {0, 1}, "")));
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveMutedAction(DVAAdView* adView, const Parameters& parameters) {
  const std::string* muted = foundation::lookup(parameters, "muted");
  auto* player = playerOf(adView);
  // Without a "muted" value the current state is kept; the message is not a toggle.
  if (muted && player) player->setMuted(foundation::text::boolValue(*muted));
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveCurrentTimeAction(DVAAdView* adView, const Parameters& parameters) {
  // Unlike volume, a missing "time" is not ignored: it counts as 0 and seeks to the start.
  if (auto* player = playerOf(adView))
    player->seekToTime(boundedOrZero(parameters, "time", "the video's seek time", {0, kDVAMaximumDuration}, "s"));
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveHideAction(DVAAdView* adView, const Parameters&) {
  adView->hideVideo();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveShowAction(DVAAdView* adView, const Parameters&) {
  adView->showVideo();
}

void DVAVideoPlayerVMSGHandler::adViewDidReceiveRotationAction(DVAAdView* adView, const Parameters& parameters) {
  // Up to one full turn either way is accepted; a missing "degrees" asks for 0, which is no
  // rotation.
  adView->rotateVideoToDegrees(boundedOrZero(parameters, "degrees", "the video's rotation", {-360, 360}, "degrees"));
}

}  // namespace brimvale::ads
