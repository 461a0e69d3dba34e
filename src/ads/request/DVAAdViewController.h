#pragma once
// A container controller for publishers: it shows the application's own view with a banner
// pinned to the bottom (or top) edge. The banner stays out of sight until its first ad arrives,
// then slides in and the application's view gives up the banner's height; the user may swipe it
// away (a drag to the right, with the mouse or a finger) when allowed, and a change between
// portrait and landscape in the device profile switches the banner between the two adaptive
// strip sizes.
//
// Layout is frame-based: the four edges of the application's view and the banner's vertical and
// horizontal placement are kept as offsets ("constants") from the content view's edges and
// applied on every layout. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequest.h"
#include "ads/request/DVABannerView.h"
#include "ads/request/DVASlot.h"
#include "uikit/GestureRecognizer.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVADevice;

// Vertical positions.
inline constexpr long kDVAAdViewPositionBottom = 0;
inline constexpr long kDVAAdViewPositionTop = 1;
// Horizontal positions.
inline constexpr long kDVAAdViewPositionLeading = 0;
inline constexpr long kDVAAdViewPositionCenter = 1;
inline constexpr long kDVAAdViewPositionTrailing = 2;

class DVAAdViewController : public uikit::ViewController,
                            public DVABannerViewDelegate,
                            public std::enable_shared_from_this<DVAAdViewController> {
public:
  // Seconds a swiped-away banner stays away before it loads again.
  static constexpr double kSwipeReloadDelaySeconds = 5;
  // Seconds the banner takes to slide in or out.
  static constexpr double kVisibilityAnimationSeconds = 0.5;
  // Height of the phone's status bar, which a banner hidden at the top also clears.
  static constexpr double kStatusBarHeight = 20;

  // `environment` goes to the banners this controller makes; `device` (default: the shared one)
  // gives the interface orientation.
  static std::shared_ptr<DVAAdViewController> init(DVASlotEnvironment environment = {}, DVADevice* device = nullptr);
  ~DVAAdViewController() override;

  // ---- the application's view ----
  // The application's view, placed inside the content view; the controller keeps a reference only.
  void setView(uikit::View& applicationView);
  uikit::View* originalContentView() const { return originalContentView_; }
  // The controller's own view, holding the application's view and the banner.
  uikit::View& contentView() { return view(); }

  // ---- the banner ----
  const std::string& adViewAdUnitID() const { return adViewAdUnitID_; }
  void setAdViewAdUnitID(std::string adUnitID);
  const std::shared_ptr<const DVARequest>& request() const { return request_; }
  void setRequest(std::shared_ptr<const DVARequest> request);
  // Read once, when the banner is made.
  DVAAdSize adSize() const { return adSize_; }
  void setAdSize(DVAAdSize size) { adSize_ = size; }
  long adViewPositionVertical() const { return adViewPositionVertical_; }
  void setAdViewPositionVertical(long position);
  long adViewPositionHorizontal() const { return adViewPositionHorizontal_; }
  void setAdViewPositionHorizontal(long position);
  bool animatesVisibility() const { return animatesVisibility_; }
  void setAnimatesVisibility(bool animates) { animatesVisibility_ = animates; }
  bool adViewHidden() const { return adViewHidden_; }
  void setAdViewHidden(bool hidden);
  bool allowsHidingAds() const { return allowsHidingAds_; }
  void setAllowsHidingAds(bool allows);
  DVABannerView* bannerView() const { return bannerView_.get(); }
  bool hasReceivedValidAd() const { return hasReceivedValidAd_; }
  bool isHandlingSwipe() const { return handlingSwipe_; }
  uikit::SwipeGestureRecognizer* swipeRecognizer() const { return swipeRecognizer_.get(); }

  // ---- layout ----
  // Offsets of the application's view from the content view's edges (bottom and trailing are
  // negative inward).
  double topConstant() const { return topConstant_; }
  double bottomConstant() const { return bottomConstant_; }
  // The banner's offset from its pinned edge; nothing when the position pins no edge.
  std::optional<double> bannerVerticalConstant() const { return bannerVerticalConstant_; }
  // True while the banner slides.
  bool isAnimating() const { return animationSource_ != 0; }
  // Applies the current constants to the frames at once (ending a slide).
  void layoutIfNeeded();

  // ---- rotation (the device profile's interface orientation: 1, 2 portrait; 3, 4 landscape) ----
  void willRotateToInterfaceOrientationDuration(long orientation, double duration);
  void didRotateFromInterfaceOrientation(long fromOrientation);
  // Rotates the emulated device: the profile takes the new orientation between the two calls above.
  void rotateToInterfaceOrientation(long orientation);

  // ---- events ----
  void adViewDidReceiveAd(DVABannerView& view) override;
  // The user swiped the banner away.
  void bannerSwiped();

  void viewDidLoad() override;
  void viewWillLayoutSubviews() override;

protected:
  DVAAdViewController(DVASlotEnvironment environment, DVADevice* device);

private:
  // `allocation`: the widget's GdkRectangle.
  static void contentViewAllocated(GtkWidget* widget, void* allocation, void* data);
  void setUpBannerViewIfNeeded(std::shared_ptr<DVAInAppPurchaseDelegate> inAppPurchaseDelegate = nullptr);
  void setUpPositionConstraints();
  void updateAdViewHidden(bool hidden);
  void updateLayout();
  void bannerPositionUpdated();
  void loadRequestIntoBanner();
  long statusBarOrientation() const;
  // The frames the constants give.
  uikit::Rect applicationTargetFrame();
  uikit::Rect bannerTargetFrame();
  void startAnimation();
  void stopAnimation();
  bool animationTick();

  DVASlotEnvironment environment_;
  DVADevice* device_;
  // Offsets of the application's view (top, bottom, leading, trailing).
  double topConstant_ = 0;
  double bottomConstant_ = 0;
  double leadingConstant_ = 0;
  double trailingConstant_ = 0;
  // The banner's placement: nothing where no edge is pinned.
  std::optional<double> bannerVerticalConstant_;
  std::optional<long> bannerHorizontalAttribute_;
  std::unique_ptr<uikit::SwipeGestureRecognizer> swipeRecognizer_;
  bool handlingSwipe_ = false;
  bool hasReceivedValidAd_ = false;
  std::shared_ptr<DVABannerView> bannerView_;
  bool animatesVisibility_ = true;
  bool adViewHidden_ = false;
  bool allowsHidingAds_ = false;
  uikit::View* originalContentView_ = nullptr;
  std::weak_ptr<const void> originalContentViewAlive_;
  std::string adViewAdUnitID_;
  std::shared_ptr<const DVARequest> request_;
  long adViewPositionVertical_ = kDVAAdViewPositionBottom;
  long adViewPositionHorizontal_ = kDVAAdViewPositionCenter;
  DVAAdSize adSize_ = kDVAAdSizeAdaptiveStripPortrait;
  std::unique_ptr<DVASlotTimer> swipeReloadTimer_;
  // The slide under way.
  unsigned animationSource_ = 0;
  std::int64_t animationStartUs_ = 0;
  uikit::Rect applicationFrom_, bannerFrom_;
};

}  // namespace brimvale::ads
