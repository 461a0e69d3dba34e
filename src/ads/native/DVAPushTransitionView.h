#pragma once
// Shows a list of views one after the other, each for the presentation duration, and changes
// between them by pushing the next one in from the top over the animation duration. With fewer
// than two views nothing moves. Changing the views or a duration restarts the timing; a step
// queued by an older timing, or for a view that is gone, does nothing. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ads/native/DVANativeAdAssetViews.h"

namespace brimvale::ads {

class DVAPushTransitionView : public DVAClippingView {
public:
  // Runs `step` after `seconds` on the main loop. The default is a GLib timer.
  using Timer = std::function<void(double seconds, std::function<void()> step)>;

  explicit DVAPushTransitionView(uikit::Rect frame = {});
  ~DVAPushTransitionView() override;

  // Shows the first view of the new list and restarts the cycle. The index in the cycle is kept,
  // so the first step shows the view after that index in the new list.
  void setViews(std::vector<std::shared_ptr<uikit::View>> views);
  const std::vector<std::shared_ptr<uikit::View>>& views() const { return views_; }
  double presentationDuration() const { return presentationDuration_; }
  void setPresentationDuration(double seconds);
  double animationDuration() const { return animationDuration_; }
  void setAnimationDuration(double seconds);
  // Grows with every change of the views or durations.
  std::int64_t animationGroupIdentifier() const { return animationGroupIdentifier_; }
  uikit::View* currentView() const { return currentView_; }
  std::size_t currentViewIndex() const { return currentViewIndex_; }
  // True while a push is moving.
  bool isAnimating() const { return animationTimer_ != 0; }

  void setTimer(Timer timer) { timer_ = std::move(timer); }

protected:
  // The views are laid out again at the new size, however the frame is set.
  void frameDidChange() override;

private:
  void setCurrentView(uikit::View* view);
  void dispatchAnimation();
  void animate();
  void startPush();
  void stopPush();
  uikit::Rect centred(const uikit::View& view) const;

  std::vector<std::shared_ptr<uikit::View>> views_;
  DVAClippingView clippingView_;
  uikit::View* currentView_ = nullptr;
  std::size_t currentViewIndex_ = 0;
  double presentationDuration_ = 4.0;
  double animationDuration_ = 1.0;
  std::int64_t animationGroupIdentifier_ = 0;
  Timer timer_;
  unsigned animationTimer_ = 0;
  std::int64_t pushStartMicros_ = 0;
};

}  // namespace brimvale::ads
