#pragma once
// Shows a resized MRAID ad over the app: the transparent presenter's layer, with the ad at the
// requested offset from the reference view (the ad view's superview when the resize began) and
// size. Properties that do not fit are refused ("onError"); without allowOffscreen a frame that
// would leave the window is moved back onto it, and when it no longer fits after an orientation
// change the resized ad closes. Placing the ad is retried a few times at most, and a frame within
// half a point of the one asked for counts as in place. Main thread.
#include <memory>
#include <optional>

#include "ads/model/DVAAd.h"
#include "ads/render/DVAMRAIDResizeProperties.h"
#include "ads/render/DVAOverlayPresenter.h"

namespace brimvale::ads {

class DVAMRAIDResizeOverlayPresenter : public DVATransparentOverlayPresenter {
public:
  // Null without a reference view.
  static std::shared_ptr<DVAMRAIDResizeOverlayPresenter> initWithReferenceView(uikit::View* referenceView);
  explicit DVAMRAIDResizeOverlayPresenter(uikit::View& referenceView);

  uikit::View* referenceView() const { return referenceViewAlive_.expired() ? nullptr : referenceView_; }
  const std::optional<DVAMRAIDResizeProperties>& resizeProperties() const { return resizeProperties_; }
  // Stored only when valid against the reference view; otherwise "onError" and the old ones stay.
  void setResizeProperties(const DVAMRAIDResizeProperties& properties);
  // The ad's own slot in the reference view (the ad view's frame when the resize began).
  uikit::Rect slotFrame() const { return slotFrame_; }
  void setSlotFrame(uikit::Rect frame) { slotFrame_ = frame; }
  // Where `properties` would put the ad in the reference view: at its offset, moved onto the
  // window unless it may leave it.
  uikit::Rect laidOutFrame(const DVAMRAIDResizeProperties& properties) const;
  // True when that frame is not wholly inside the slot (by more than half a point): larger, or
  // moved.
  bool leavesItsSlot(const DVAMRAIDResizeProperties& properties) const;
  // True while the properties in force put part of the ad outside its slot.
  bool coversMoreThanItsSlot() const { return resizeProperties_ && leavesItsSlot(*resizeProperties_); }
  bool dismissToDefaultState() const { return dismissToDefaultState_; }
  void setDismissToDefaultState(bool value) { dismissToDefaultState_ = value; }
  std::shared_ptr<DVAMRAIDEventHandling> MRAIDEventHandler() const { return MRAIDEventHandler_.lock(); }
  void setMRAIDEventHandler(std::weak_ptr<DVAMRAIDEventHandling> handler) { MRAIDEventHandler_ = std::move(handler); }

  // The allowed area (the window) in the reference view's coordinates.
  uikit::Rect allowedBoundsInReferenceView() const;
  bool resizePropertiesAreValidRelativeToView(const DVAMRAIDResizeProperties& properties) const;
  // Where the ad goes in the crop view.
  uikit::Rect contentFrame() const;
  // Puts the ad at contentFrame(); when it is there and no longer fits, reports and closes it.
  void repositionContentIfNeeded();
  // How often placing the ad is tried again (0.1 s apart) before it is left where it is.
  static constexpr int kMaximumRepositionAttempts = 5;
  // Frames this close (in points, on every edge) count as the same.
  static constexpr double kFrameTolerance = 0.5;
  static bool framesMatch(uikit::Rect a, uikit::Rect b);
  // Tries made since the properties or the orientation last changed.
  int repositionAttempts() const { return repositionAttempts_; }

  bool isReadyToPresent() const override;
  void updateTransparentInterstitialOrientation() override;

protected:
  void composeTransparentInterstitialViewsForPresentation() override;

private:
  void report(const std::string& message, const std::string& action) const;
  // The offset of the reference view's origin in the crop view.
  uikit::Size referenceOriginInCropView() const;

  uikit::View* referenceView_;
  std::weak_ptr<const void> referenceViewAlive_;
  std::optional<DVAMRAIDResizeProperties> resizeProperties_;
  uikit::Rect slotFrame_;
  bool dismissToDefaultState_ = true;
  int repositionAttempts_ = 0;
  std::weak_ptr<DVAMRAIDEventHandling> MRAIDEventHandler_;
};

}  // namespace brimvale::ads
