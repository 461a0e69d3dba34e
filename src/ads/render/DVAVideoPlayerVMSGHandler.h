#pragma once
// "video": the creative drives its native video player by "action": "new", "position", "src",
// "load", "play", "pause", "volume", "muted", "currentTime", "hide", "show", "rotation".
// Parameters come as text; an unknown action is ignored, and actions that reach the player do
// nothing while the ad view has none.
#include "ads/render/DVAVMSGHandler.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

class DVAVideoPlayerVMSGHandler : public DVAVMSGHandler {
public:
  const ActionTable* actionBlockDictionary() const override;
  static const ActionTable& subActionBlockDictionary();
  // The video's frame from "x", "y", "w" and "h" (all four, else an empty frame), each kept
  // within the largest view extent (a value that is not a finite number counts as 0).
  static uikit::Rect videoFrameFromParameters(const Parameters& parameters);

  void adViewDidReceiveVideoAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveNewAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceivePositionAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveSrcAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveLoadAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceivePlayAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceivePauseAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveVolumeAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveMutedAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveCurrentTimeAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveHideAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveShowAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveRotationAction(DVAAdView* adView, const Parameters& parameters);
};

}  // namespace brimvale::ads
