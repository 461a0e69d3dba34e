#pragma once
// The public view of native rendered ("express") ads: ads the server renders from a native
// template, placed like a banner. It wraps a banner that fills it (requesting, sizing, reloading
// and rendering are the banner's) and renames the banner's callbacks for its own delegate. A
// mediated response is served by native ad loaders through the native rendered connector.
//
// Main thread; the delegate is always called there, also when a callback starts on another
// thread (a network's screen events may).
#include <memory>
#include <optional>
#include <string>

#include "ads/mediation/DVAMAdManager.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/model/DVAAdSize.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "ads/request/DVABannerView.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVANativeRenderedAdView;

// Every method is optional.
class DVANativeRenderedAdViewDelegate {
public:
  virtual ~DVANativeRenderedAdViewDelegate() = default;
  virtual void nativeRenderedAdViewDidReceiveAd(DVANativeRenderedAdView& /*view*/) {}
  virtual void nativeRenderedAdViewDidFailToReceiveAdWithError(DVANativeRenderedAdView& /*view*/,
                                                               const DVARequestError& /*error*/) {}
  virtual void nativeRenderedAdViewWillPresentScreen(DVANativeRenderedAdView& /*view*/) {}
  virtual void nativeRenderedAdViewWillDismissScreen(DVANativeRenderedAdView& /*view*/) {}
  virtual void nativeRenderedAdViewDidDismissScreen(DVANativeRenderedAdView& /*view*/) {}
  virtual void nativeRenderedAdViewWillLeaveApplication(DVANativeRenderedAdView& /*view*/) {}
};

class DVANativeRenderedAdView : public uikit::View,
                                public DVABannerViewDelegate,
                                public DVASlotAdResponseDelegate,
                                public DVAAdMediationDelegate,
                                public DVAMNativeMediationDelegate,
                                public std::enable_shared_from_this<DVANativeRenderedAdView> {
public:
  // `environment` is the inner banner's slot's (tests give their own core controller).
  static std::shared_ptr<DVANativeRenderedAdView> initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                                      DVASlotEnvironment environment = {});
  // The ad size of the frame's size.
  static std::shared_ptr<DVANativeRenderedAdView> initWithFrame(uikit::Rect frame);
  static std::shared_ptr<DVANativeRenderedAdView> initWithAdSize(DVAAdSize size);
  static std::shared_ptr<DVANativeRenderedAdView> initWithAdSizeOrigin(DVAAdSize size, double x, double y);
  ~DVANativeRenderedAdView() override;

  std::shared_ptr<DVANativeRenderedAdViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVANativeRenderedAdViewDelegate> d) { delegate_ = std::move(d); }

  // ---- forwarded to the banner ----
  std::string adUnitID() const;
  void setAdUnitID(std::string adUnitID);
  uikit::ViewController* rootViewController() const;
  void setRootViewController(std::weak_ptr<uikit::ViewController> controller);
  DVAAdSize adSize() const;
  void setAdSize(DVAAdSize size);
  bool isAutoloadEnabled() const;
  void setAutoloadEnabled(bool enabled);
  // The class of the network whose ad is shown; nothing for our own ads.
  std::optional<std::string> adNetworkClassName() const;
  void loadRequest(const DVARequest* request);
  void loadRequest(const DVARequest& request) { loadRequest(&request); }
  DVABannerView* bannerView() const { return bannerView_.get(); }

  // ---- the banner's callbacks, renamed ----
  void adViewDidReceiveAd(DVABannerView& view) override;
  void adViewDidFailToReceiveAdWithError(DVABannerView& view, const DVARequestError& error) override;
  void adViewWillPresentScreen(DVABannerView& view) override;
  void adViewWillDismissScreen(DVABannerView& view) override;
  void adViewDidDismissScreen(DVABannerView& view) override;
  void adViewWillLeaveApplication(DVABannerView& view) override;

  // ---- the slot's questions ----
  bool slotShouldProcessAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                        std::optional<DVARequestError>* error) override;
  // Takes the mediated response over as its mediation delegate.
  bool slotShouldProcessMediatedAdResponseError(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                                std::optional<DVARequestError>* error) override;

  // ---- mediation ----
  // "DVAMAdNetworkConnectorNativeRenderedAd".
  std::optional<std::string> connectorClassForAd(const DVAAd& ad) override;
  // The ad loader configuration of one network entry: its template ids as the ad types, and
  // image options with image loading off, "multiple_images" (a boolean) and
  // "native_image_orientation" ("portrait" or "horizonal") from its ad loader options.
  std::optional<DVAAdLoaderConfiguration> adLoaderConfigurationForAdNetworkConfiguration(
      const DVAAd& ad, const DVAMAdNetworkConfig& network) override;

protected:
  // The banner keeps filling the view, however its frame is set.
  void frameDidChange() override;

private:
  explicit DVANativeRenderedAdView(uikit::Rect frame) : uikit::View(frame) {}
  static std::shared_ptr<DVANativeRenderedAdView> commonInitWithBannerView(std::shared_ptr<DVANativeRenderedAdView> view,
                                                                           std::shared_ptr<DVABannerView> banner);
  // Runs `call` with the delegate on the main thread, while this view and the delegate exist.
  void tellDelegate(std::function<void(DVANativeRenderedAdViewDelegate&, DVANativeRenderedAdView&)> call);

  std::shared_ptr<DVABannerView> bannerView_;
  std::weak_ptr<DVANativeRenderedAdViewDelegate> delegate_;
};

}  // namespace brimvale::ads
