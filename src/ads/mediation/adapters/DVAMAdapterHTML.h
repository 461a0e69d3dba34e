#pragma once
// The built-in banner adapter for network entries that carry a ready HTML creative
// ("vztym_html", optionally "vztym_passback_url"): it loads the creative into a transparent web
// view of its own, checks the view's pixels every 0.2 seconds until something is drawn, and only
// then hands the view to the connector. A navigation to the passback address means "no ad".
// Interstitials are not served. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

struct DVAMAdapterHTMLEnvironment {
  webkit::AdWebViewFactory webViewFactory;  // empty: the WebKitGTK view
  double renderCheckInterval = kDVAMRenderCheckInterval;
  std::function<std::string()> adExchangeBaseURL;  // empty: DVAMAdExchangeBaseURL
};

class DVAMAdapterHTML : public DVAMAdNetworkAdapter,
                        public DVAMWebViewRenderedCheckerDelegate,
                        public webkit::AdWebViewDelegate,
                        public std::enable_shared_from_this<DVAMAdapterHTML> {
public:
  static constexpr const char* kAdapterVersion = "1.1";

  static std::shared_ptr<DVAMAdapterHTML> initWithDVAMAdNetworkConnector(std::weak_ptr<DVAMAdNetworkConnector> connector,
                                                                         DVAMAdapterHTMLEnvironment environment = {});
  DVAMAdapterHTML(std::weak_ptr<DVAMAdNetworkConnector> connector, DVAMAdapterHTMLEnvironment environment);
  ~DVAMAdapterHTML() override;

  void getBannerWithSize(DVAAdSize size) override;
  void getInterstitial() override;
  void stopBeingDelegate() override;
  bool isBannerAnimationOK(long /*animationType*/) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController* controller) override;

  // Domain "com.deviri.ads".
  static DVAError errorWithCodeText(long code, const std::string& text);

  // ---- checker and web view ----
  void webViewIsRendered(webkit::AdWebView& webView, bool rendered) override;
  bool webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView& webView, const webkit::URLRequest& request,
                                                       webkit::NavigationType type) override;

  webkit::AdWebView* webView() const { return webView_.get(); }
  const std::optional<std::string>& passbackURL() const { return passbackURL_; }
  unsigned checkRenderingCount() const { return checkRenderingCount_; }
  bool isCheckingRendering() const { return renderingTimer_.isRunning(); }

private:
  void fail(long code, const std::string& text);
  void clearWebView();

  std::weak_ptr<DVAMAdNetworkConnector> connector_;
  DVAMAdapterHTMLEnvironment environment_;
  std::shared_ptr<webkit::AdWebView> webView_;
  std::optional<std::string> passbackURL_;
  unsigned checkRenderingCount_ = 0;
  // The attempt has ended (view handed over or failure sent).
  bool finished_ = false;
  // The view was handed over: a passback then takes the ad back (the connector hears the
  // failure, as of a banner network's own refresh); after a failure passbacks change nothing.
  bool delivered_ = false;
  bool originRefusalLogged_ = false;  // once per adapter
  DVAMRenderingTimer renderingTimer_;
};

}  // namespace brimvale::ads
