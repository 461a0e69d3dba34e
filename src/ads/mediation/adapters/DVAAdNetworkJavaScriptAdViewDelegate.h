#pragma once
// The slot's handling of an ad-network script ad: the network's tag is loaded into the slot's own
// ad view under this delegate, which holds the ad-loaded step back until the view has visibly
// drawn something, and turns a passback navigation, or a tag that never draws, into a failed
// request. Installed into the slot through DVASetAdNetworkJavaScriptLoader. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "ads/model/DVAAd.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

class DVAAdNetworkJavaScriptAdViewDelegate : public DVABannerAdViewDelegate,
                                             public DVAMWebViewRenderedCheckerDelegate {
public:
  static std::shared_ptr<DVAAdNetworkJavaScriptAdViewDelegate> initWithSlotPassbackURL(
      std::weak_ptr<DVASlot> slot, std::optional<std::string> passbackURL,
      double renderCheckInterval = kDVAMRenderCheckInterval);
  DVAAdNetworkJavaScriptAdViewDelegate(std::weak_ptr<DVASlot> slot, std::optional<std::string> passbackURL,
                                       double renderCheckInterval)
      : DVABannerAdViewDelegate(std::move(slot)),
        passbackURL_(std::move(passbackURL)),
        renderCheckInterval_(renderCheckInterval) {}
  ~DVAAdNetworkJavaScriptAdViewDelegate() override { stopRenderingTimer(); }

  bool isPassbackRequest(const std::string& url) const { return DVAMIsPassbackRequest(url, passbackURL_); }
  bool wasPassbackReceived() const { return wasPassbackReceived_; }
  const std::optional<std::string>& passbackURL() const { return passbackURL_; }
  unsigned checkRenderingCount() const { return checkRenderingCount_; }
  bool renderingCheckHasStarted() const { return renderingCheckHasStarted_; }
  bool isCheckingRendering() const { return renderingTimer_.isRunning(); }

  void startRenderingTimerForAdView(DVAAdView& adView);
  void stopRenderingTimer() { renderingTimer_.stop(); }

  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  // The page failed: no check is left to wait for.
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;
  void webViewIsRendered(webkit::AdWebView& webView, bool rendered) override;

private:
  std::optional<std::string> passbackURL_;
  double renderCheckInterval_;
  unsigned checkRenderingCount_ = 0;
  bool renderingCheckHasStarted_ = false;
  bool wasPassbackReceived_ = false;
  // The check has ended: the ad was handed over (rendered) or failed.
  bool finished_ = false;
  // The ad was handed over: a passback then takes it back (the request fails and the reload is
  // scheduled); after a failure passbacks change nothing.
  bool delivered_ = false;
  DVAMRenderingTimer renderingTimer_;
};

// Loads the ad's tag into the slot's ad view under a new DVAAdNetworkJavaScriptAdViewDelegate.
void DVASlotLoadAdNetworkJavaScriptRequest(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                           double renderCheckInterval = kDVAMRenderCheckInterval);

}  // namespace brimvale::ads
