#pragma once
// Search ads on screen.
//
// DVASearchBannerView is a banner for search requests. Made with any size but kDVAAdSizeFluid it
// is an ordinary banner (its DVASearchRequest adds the "search" parameters). Made fluid, it hosts
// a DVADynamicHeightSearchBannerView instead: a view with its own web view that loads the search
// page (DVADynamicHeightSearchRequest) and grows to the height the page reports through "vmsg"
// links ("vmsg://adResized?height=N", "vmsg://noAdLoaded", "vmsg://scriptLoadFailed").
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "ads/core/DVALeaveAppGate.h"
#include "ads/core/DVAPressLedger.h"
#include "ads/model/DVASearchRequest.h"
#include "ads/render/DVAOpener.h"
#include "ads/request/DVABannerView.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVADynamicHeightSearchBannerView;

// Every method is sent; the view holds its delegate weakly.
class DVADynamicHeightSearchBannerViewDelegate {
public:
  virtual ~DVADynamicHeightSearchBannerViewDelegate() = default;
  virtual void bannerViewDidReceiveAd(DVADynamicHeightSearchBannerView& view) = 0;
  virtual void bannerViewDidUpdateDesiredContentSize(DVADynamicHeightSearchBannerView& view, uikit::Size size) = 0;
  virtual void bannerViewDidFailToReceiveAdWithError(DVADynamicHeightSearchBannerView& view, const DVAError& error) = 0;
  // True when the page left the app (something took the URL).
  virtual bool bannerViewDidReceiveLandingPageURL(DVADynamicHeightSearchBannerView& view, const std::string& url) = 0;
};

class DVADynamicHeightSearchBannerView : public uikit::View, public webkit::AdWebViewDelegate {
public:
  enum AdState : std::int64_t { kIdle = 0,
                                kLoading = 1,
                                kShowingAd = 2,
                                kFailed = 3 };

  // The web view comes from `factory` (the WebKitGTK view when empty), the view's width and
  // height 0 at the top left.
  explicit DVADynamicHeightSearchBannerView(uikit::Rect frame, webkit::AdWebViewFactory factory = {});
  ~DVADynamicHeightSearchBannerView() override;

  std::int64_t adState() const { return adState_; }
  const std::string& adUnitID() const { return adUnitID_; }
  void setAdUnitID(std::string adUnitID) { adUnitID_ = std::move(adUnitID); }
  void setDelegate(std::weak_ptr<DVADynamicHeightSearchBannerViewDelegate> delegate) { delegate_ = std::move(delegate); }
  webkit::AdWebView& adWebView() const { return *adWebView_; }
  // The player's presses on the page, as for any ad view: a tapped link leaves the app only right
  // after one, and one press lets one link leave. A new page (a load, or the page's own main-frame
  // navigation) forgets it.
  DVAPressLedger& pressLedger() const { return *pressLedger_; }
  // The road a tapped link takes: the click gate, a phone number's confirmation, the mail and
  // message composers, and the banner for a web page (tests set its services).
  DVAOpener& opener() const { return *opener_; }

  // Only a DVADynamicHeightSearchRequest loads; anything else fails on the next turn of the
  // main loop. A page that has not announced an ad with a height above 0 within the load
  // time-out fails with the time-out error; one whose main frame answers with an HTTP status of
  // 400 or more fails at once.
  void loadRequest(const DVARequest* request);
  void loadRequest(const DVARequest& request) { loadRequest(&request); }
  uikit::Size currentAdSize() const;
  // Seconds a load may take; by default a creative's fetch time-out.
  void setLoadTimeoutSeconds(double seconds) { loadTimeoutSeconds_ = seconds; }
  // The web view keeps its height and takes the new width.
  void setFrame(uikit::Rect frame);

  // ---- web view ----
  bool webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView& webView, const webkit::URLRequest& request,
                                                       webkit::NavigationType type) override;
  void webViewDidStartLoad(webkit::AdWebView& webView) override;
  void webViewDidFinishLoad(webkit::AdWebView& webView) override;
  void webViewDidFailLoadWithError(webkit::AdWebView& webView, const webkit::NavigationError& error) override;

private:
  // Fails the load when the page's server answered with an error status; true when it did.
  bool failIfErrorStatus();
  void failWithError(const DVAError& error);
  void updateInternalAdViewHeightAndNotifyDelegateWithHeight(double height);
  void handleUserDidTapAdDestinationURL(const std::string& url);

  std::unique_ptr<webkit::AdWebView> adWebView_;
  std::int64_t adState_ = kIdle;
  double loadTimeoutSeconds_ = kDVASlotDefaultFetchTimeoutSeconds;
  std::shared_ptr<DVABlockTimer> loadTimer_;
  std::string adUnitID_;
  std::weak_ptr<DVADynamicHeightSearchBannerViewDelegate> delegate_;
  std::shared_ptr<DVAPressLedger> pressLedger_ = std::make_shared<DVAPressLedger>();
  // The load has told the delegate it received an ad.
  bool announced_ = false;
  bool originRefusalLogged_ = false;  // once per view
  std::unique_ptr<DVAOpener> opener_;
};

class DVASearchBannerView : public DVABannerView, public DVADynamicHeightSearchBannerViewDelegate {
public:
  static std::shared_ptr<DVASearchBannerView> initWithAdSize(DVAAdSize size);
  // `environment.webViewFactory` also makes the dynamic-height view's web view.
  static std::shared_ptr<DVASearchBannerView> initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                                  DVASlotEnvironment environment = {});

  // Nothing in the classic form.
  DVADynamicHeightSearchBannerView* dynamicHeightAdView() const { return dynamicHeightAdView_.get(); }
  void setAdSizeDelegate(std::weak_ptr<DVAAdSizeDelegate> d) { adSizeDelegate_ = std::move(d); }
  // How landing pages leave the application; the desktop's default handler when empty.
  void setURLLauncher(std::function<bool(const std::string&)> launcher) { launcher_ = std::move(launcher); }

  using DVABannerView::loadRequest;
  void loadRequest(const DVARequest* request) override;
  void setAdUnitID(std::string adUnitID) override;
  // A zero width or height hides the dynamic-height view.
  void setFrame(uikit::Rect frame) override;

  // ---- DVADynamicHeightSearchBannerViewDelegate ----
  void bannerViewDidReceiveAd(DVADynamicHeightSearchBannerView& view) override;
  void bannerViewDidUpdateDesiredContentSize(DVADynamicHeightSearchBannerView& view, uikit::Size size) override;
  void bannerViewDidFailToReceiveAdWithError(DVADynamicHeightSearchBannerView& view, const DVAError& error) override;
  bool bannerViewDidReceiveLandingPageURL(DVADynamicHeightSearchBannerView& view, const std::string& url) override;

protected:
  DVASearchBannerView(uikit::Rect frame, DVASlotEnvironment environment)
      : DVABannerView(frame, environment), webViewFactory_(environment.webViewFactory) {}
  std::string className() const override { return "DVASearchBannerView"; }
  // A fluid size makes the dynamic-height view and skips the banner's own set-up.
  void commonInitWithAdSize(DVAAdSize size);

private:
  webkit::AdWebViewFactory webViewFactory_;
  std::unique_ptr<DVADynamicHeightSearchBannerView> dynamicHeightAdView_;
  std::weak_ptr<DVAAdSizeDelegate> adSizeDelegate_;
  std::function<bool(const std::string&)> launcher_;
};

}  // namespace brimvale::ads
