#pragma once
// The slot's handling of an ad-network script ad: the network's tag is loaded into the slot's own
// ad view under this delegate, which holds the ad-loaded step back until the view has visibly
// drawn something, and turns a passback navigation, or a tag that never draws, into a failed
// request. Installed into the slot through DVASetAdNetworkJavaScriptLoader. Main thread.
//
// The delegate acts for its own ad only: while that ad loads (the slot's request for it still
// under way), and once delivered while it is the slot's current ad and no newer request is in
// flight. The render check ends when the load it watches ends, however it ends, and its bound
// (more than 100 failed checks, or a little less than the slot's render time-out, whichever comes
// first) ends before the slot's own time-out, so that "Ad check timed out." is what is heard.
// After a stall of the main loop both time-outs are due at once and either may run first: the
// slot's then ends the check and reports the same error.
#include <memory>
#include <optional>
#include <string>

#include "ads/mediation/adapters/DVAMAdapterSupport.h"
#include "ads/model/DVAAd.h"
#include "ads/render/DVAAdViewRenderedChecker.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASlot.h"

namespace brimvale::ads {

class DVAAdNetworkJavaScriptAdViewDelegate : public DVABannerAdViewDelegate, public DVAAdViewRenderedCheckerDelegate {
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

  // The ad whose tag this delegate loads (the slot's loading ad when it is made).
  void setAd(const std::shared_ptr<DVAAd>& ad) { ad_ = ad; }

  bool isPassbackRequest(const std::string& url) const { return DVAMIsPassbackRequest(url, passbackURL_); }
  bool wasPassbackReceived() const { return wasPassbackReceived_; }
  const std::optional<std::string>& passbackURL() const { return passbackURL_; }
  unsigned checkRenderingCount() const { return checkRenderingCount_; }
  bool renderingCheckHasStarted() const { return renderingCheckHasStarted_; }
  bool isCheckingRendering() const { return adViewRenderedChecker_ != nullptr; }

  void startRenderingTimerForAdView(DVAAdView& adView);
  void stopRenderingTimer();
  // Seconds the check may run when the slot's render time-out is `renderTimeout`: a little less.
  static double renderCheckBoundSeconds(double renderTimeout, double interval);

  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  // The page failed: no check is left to wait for.
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;
  void adViewDidRenderContent(DVAAdView& adView) override;
  void adViewDidFailToRenderContent(DVAAdView& adView) override;
  // While the check still waits for the tag to draw: "Ad check timed out.", and the check ends.
  std::optional<DVARequestError> errorForRenderTimeout() override;

private:
  // The slot, when its request for this delegate's ad is still under way.
  std::shared_ptr<DVASlot> slotLoadingOwnAd() const;
  // The slot, when this delegate's ad is on show and no newer request is under way.
  std::shared_ptr<DVASlot> slotShowingOwnAd() const;
  void renderCheckTimedOut();

  std::optional<std::string> passbackURL_;
  double renderCheckInterval_;
  std::weak_ptr<DVAAd> ad_;
  unsigned checkRenderingCount_ = 0;
  bool renderingCheckHasStarted_ = false;
  bool wasPassbackReceived_ = false;
  // The check has ended: the ad was handed over (rendered) or failed.
  bool finished_ = false;
  // The ad was handed over: a passback then takes it back (the request fails and the reload is
  // scheduled); after a failure passbacks change nothing.
  bool delivered_ = false;
  bool ignoredPassbackLogged_ = false;
  std::shared_ptr<DVAAdViewRenderedChecker> adViewRenderedChecker_;
  std::shared_ptr<DVABlockTimer> checkRenderingTimer_;
  std::shared_ptr<DVABlockTimer> checkBoundTimer_;
};

// Loads the ad's tag into the slot's ad view under a new DVAAdNetworkJavaScriptAdViewDelegate.
void DVASlotLoadAdNetworkJavaScriptRequest(DVASlot& slot, const std::shared_ptr<DVAAd>& ad,
                                           double renderCheckInterval = kDVAMRenderCheckInterval);

}  // namespace brimvale::ads
