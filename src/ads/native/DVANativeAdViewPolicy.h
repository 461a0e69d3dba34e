#pragma once
// What the native ad containers share: the publisher registers its own views as the ad's assets
// on a container, and the container's policy names each asset, pins the attribution badge to the
// top-right corner, turns every pointer click on the container into a click on the ad with the
// asset that was hit, and records the impression once the container is really on screen.
//
// Clicks: the container catches button releases before its children do (capture phase), so a
// publisher's view that handles input itself still lets the ad see the click. Where registered
// views overlap, the one registered first wins. The badge is tested before any asset.
//
// Impression: on every layout and every move into a new parent, until the ad has recorded one,
// the container's visible area is measured from the real GTK geometry; an empty area starts a
// visibility monitor (one at a time) that records the impression when the container shows.
//
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/native/DVANativeAd.h"
#include "ads/native/DVANativeAdAssetViews.h"
#include "ads/native/DVANativeAdAttributionView.h"
#include "ads/render/DVAAdViewGestureRecognizers.h"
#include "ads/render/DVARadiviVazuMonitor.h"
#include "foundation/Value.h"

typedef struct _GtkGesture GtkGesture;

namespace brimvale::ads {

class DVANativeAdViewPolicy;

// A view held without owning it: the pointer is used only while `alive` has not expired.
struct DVAWeakView {
  uikit::View* view = nullptr;
  std::weak_ptr<const void> alive;

  DVAWeakView() = default;
  explicit DVAWeakView(uikit::View* v) : view(v), alive(v ? v->lifetime() : std::weak_ptr<const void>{}) {}
  uikit::View* get() const { return view && !alive.expired() ? view : nullptr; }
};

class DVANativeAdViewPolicy : public std::enable_shared_from_this<DVANativeAdViewPolicy> {
public:
  // Where a click landed: the asset's name and view.
  struct Hit {
    std::string assetName;
    uikit::View* view = nullptr;
  };

  // Null when the container is null or a name is empty. Installs the badge and the click
  // handling on the container.
  static std::shared_ptr<DVANativeAdViewPolicy> initWithAdView(DVAClippingView* adView, std::string attributionIconAssetName,
                                                               std::string attributionTextAssetName,
                                                               std::string backgroundAssetName);
  ~DVANativeAdViewPolicy();
  DVANativeAdViewPolicy(const DVANativeAdViewPolicy&) = delete;
  DVANativeAdViewPolicy& operator=(const DVANativeAdViewPolicy&) = delete;

  const std::shared_ptr<DVANativeAd>& nativeAd() const { return nativeAd_; }
  // The same ad again changes nothing; another one updates the badge and the overlay.
  void setNativeAd(std::shared_ptr<DVANativeAd> ad);
  void setDelegate(std::weak_ptr<DVANativeAdViewPolicyDelegate> d) { delegate_ = std::move(d); }

  // Registers `view` (null unregisters) as the asset `name`, in `storage` (the container's
  // property). The same view again changes nothing. A view that takes input is registered all
  // the same, with a line in the public log.
  void replaceAssetWithNameWithAssetView(const std::string& name, uikit::View* view, DVAWeakView& storage);

  void adViewDidLayoutSubviews();
  void adViewDidMoveToSuperview();

  // A click at `location` (container coordinates), as the pointer delivers it.
  void handleTap(DVATouchLocation location);
  // What a click at `location` hits.
  Hit assetAtLocation(DVATouchLocation location);
  // {"click_point", "native_view_rectangle", "view_rectangles"} for a click at `location`.
  foundation::Dictionary tapHandlingEnvironmentWithTapLocation(DVATouchLocation location);

  // Registered views that are still alive, in registration order, with their names.
  std::vector<std::pair<uikit::View*, std::string>> assetViews();
  DVANativeAdAttributionView& attributionView() { return *attributionView_; }
  const std::shared_ptr<DVARadiviVazuMonitor>& impressionMonitor() const { return impressionMonitor_; }
  // The monitor's sampling interval (empty: the core controller's setting). For tests.
  void setSamplingInterval(std::function<double()> interval) { samplingInterval_ = std::move(interval); }

  void checkForImpression();
  void startImpressionMonitoring();
  void stopImpressionMonitoring();
  void recordImpression();
  void radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor);

private:
  DVANativeAdViewPolicy(DVAClippingView* adView, std::string iconName, std::string textName, std::string backgroundName);
  void addAttributionViewAndUserInteractionToAdView();
  void updateAttributionView();
  // Installs the ad's overlay view over the whole container (replacing another ad's).
  void updateOverlay();
  void fitOverlay();
  void orderViews();
  // The badge's place: its content size, in the container's top-right corner.
  void pinAttributionView();
  // `view`'s frame in the container's coordinates.
  std::optional<uikit::Rect> frameInAdView(const uikit::View& view) const;

  std::unique_ptr<DVANativeAdAttributionView> attributionView_;
  DVAWeakView adView_;
  DVAWeakView overlayView_;
  std::vector<std::pair<DVAWeakView, std::string>> assetViewAssetNames_;
  std::string attributionIconAssetName_;
  std::string attributionTextAssetName_;
  std::string backgroundAssetName_;
  std::shared_ptr<DVARadiviVazuMonitor> impressionMonitor_;
  std::shared_ptr<DVARadiviVazuMonitorDelegate> monitorDelegate_;
  std::function<double()> samplingInterval_;
  std::weak_ptr<DVANativeAdViewPolicyDelegate> delegate_;
  std::shared_ptr<DVANativeAd> nativeAd_;
  GtkGesture* tapGesture_ = nullptr;
  DVAAdViewTouchGestureRecognizer touchGestureRecognizer_;
};

// The base of the two public containers: a view that clips, takes pointer input and lays its
// badge out whenever GTK lays it out.
class DVANativeAdView : public DVAClippingView {
public:
  ~DVANativeAdView() override;
  // Null when the policy could not be made.
  DVANativeAdViewPolicy* nativeAdViewPolicy() const { return nativeAdViewPolicy_.get(); }
  // Lets the policy order the badge and check the impression. Runs after GTK lays the
  // container out and after it joins a new parent; a publisher may call it after moving views.
  void layoutSubviews();
  void didMoveToSuperview();

protected:
  DVANativeAdView(uikit::Rect frame, const char* iconName, const char* textName, const char* backgroundName);
  void setAsset(const char* name, uikit::View* view, DVAWeakView& storage);
  void setAd(std::shared_ptr<DVANativeAd> ad);

private:
  std::shared_ptr<DVANativeAdViewPolicy> nativeAdViewPolicy_;
  unsigned layoutIdle_ = 0;
  unsigned long allocateHandler_ = 0;
  unsigned long parentHandler_ = 0;
};

}  // namespace brimvale::ads
