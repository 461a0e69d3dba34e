#pragma once
// The public rewarded video ad. The application uses the one shared object: it loads one ad at a
// time for a request and an ad unit, presents it once, and tells its delegate when the video
// started and when the user earned a reward. It asks the core controller for its ad itself (as a
// slot does), fetches it, and shows an HTML ad through a hidden DVAInterstitial whose creative
// sends the "reward" messages. Each public event is also written to the ad trace as format
// "rewarded".
//
// A mediation response goes to the mediation side (installed by the mediation library), which
// asks the networks in turn; without it the load ends with the adapter error.
//
// Main thread, except requestParameters() and setRequestID(), which the core controller calls on
// its request queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVAAdReward.h"
#include "ads/model/DVARequest.h"
#include "ads/request/DVAAdFetcher.h"
#include "ads/request/DVAInterstitial.h"
#include "ads/request/DVAMediationHooks.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASlot.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVARewardedClipAd;

// The application's callbacks, on the main thread. Every method is optional.
class DVARewardedClipAdDelegate {
public:
  virtual ~DVARewardedClipAdDelegate() = default;
  virtual void rewardedClipAdDidReceiveAd(DVARewardedClipAd& /*ad*/) {}
  virtual void rewardedClipAdDidFailToLoadWithError(DVARewardedClipAd& /*ad*/, const DVAError& /*error*/) {}
  virtual void rewardedClipAdDidOpen(DVARewardedClipAd& /*ad*/) {}
  virtual void rewardedClipAdDidStartPlaying(DVARewardedClipAd& /*ad*/) {}
  // `reward` is null when the creative granted one without a type or a decimal amount.
  virtual void rewardedClipAdDidRewardUserWithReward(DVARewardedClipAd& /*ad*/,
                                                     std::shared_ptr<const DVAAdReward> /*reward*/) {}
  virtual void rewardedClipAdDidClose(DVARewardedClipAd& /*ad*/) {}
  virtual void rewardedClipAdWillLeaveApplication(DVARewardedClipAd& /*ad*/) {}
};

// Clicks reach only a delegate that also derives from this.
class DVARewardedClipAdClickDelegate {
public:
  virtual ~DVARewardedClipAdClickDelegate() = default;
  virtual void rewardedClipAdDidReceiveAdClick(DVARewardedClipAd& ad) = 0;
};

class DVARewardedClipAd : public DVASDKCoreControllerDelegate,
                          public DVAAdFetcherDelegate,
                          public DVAInterstitialDelegate,
                          public DVAInterstitialRewardedClipAdDelegate,
                          public std::enable_shared_from_this<DVARewardedClipAd> {
public:
  static DVARewardedClipAd& sharedInstance();
  // A private instance; `environment` goes to the core controller's road and to the hidden
  // interstitial (tests give their own core controller and web views).
  static std::shared_ptr<DVARewardedClipAd> init(DVASlotEnvironment environment = {});
  ~DVARewardedClipAd() override;
  DVARewardedClipAd(const DVARewardedClipAd&) = delete;
  DVARewardedClipAd& operator=(const DVARewardedClipAd&) = delete;

  // Ignored, with a public log line, while a load is running.
  void loadRequestWithAdUnitID(const DVARequest& request, const std::string& adUnitID);
  // Nothing while loading or when no ad is ready; afterwards the ad is no longer ready.
  void presentFromRootViewController(uikit::ViewController& controller);
  bool isReady() const { return ready_; }
  std::shared_ptr<DVARewardedClipAdDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVARewardedClipAdDelegate> delegate) { delegate_ = std::move(delegate); }

  // ---- the end of a load ----
  void adLoadedSuccessfully();
  void failedToLoadAdWithError(const DVAError& error);

  // ---- the shown ad's events (the hidden interstitial's or a mediated network's) ----
  void adDidOpen();
  void adDidStartPlaying();
  void adDidClose();
  void adWillLeaveApplication();
  void adDidRewardUserWithReward(std::shared_ptr<const DVAAdReward> reward);
  // The mediation side, once a mediation response came (null before).
  DVARewardedClipAdMediationExtension* mediation() const { return mediation_.get(); }

  bool requestInProgress() const { return requestInProgress_; }
  std::shared_ptr<const DVARequest> request() const;
  std::string adUnitID() const;
  std::string requestID() const;
  const std::shared_ptr<DVAAdFetcher>& adFetcher() const { return adFetcher_; }
  const std::shared_ptr<DVAAd>& receivedAd() const { return receivedAd_; }
  // The hidden interstitial of the last HTML ad, or null.
  const std::shared_ptr<DVAInterstitial>& interstitial() const { return interstitial_; }

  // ---- the road through the core controller and the fetcher ----
  void fetchAdForRequestWithAdUnitID(const DVARequest& request, const std::string& adUnitID);
  std::optional<foundation::Dictionary> requestParameters() override;
  long requestedAdType() override { return 2; }
  void setRequestID(const std::string& requestID) override;
  long LTRIdentifier() override { return static_cast<long>(~0UL); }
  void loadAdURLWithParameters(const DVANotificationParameters& parameters) override;
  void loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) override;
  void invalidJavaScriptRequest() override;
  void failedJavaScriptFile() override;
  void adRequestDidFailWithError(const DVARequestError& error) override;
  void adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) override;
  void adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad,
                                                      const DVARequestError& error, long responseCode) override;
  // By the response type: an HTML ad goes to the hidden interstitial.
  void loadAd(const std::shared_ptr<DVAAd>& ad);
  void loadInterstitialWithAd(const std::shared_ptr<DVAAd>& ad);
  void loadInterstitialWithAdRequest(const DVARequest& request);

  // ---- the hidden interstitial's events ----
  void interstitialDidReceiveAd(DVAInterstitial& interstitial) override;
  void interstitialDidFailToReceiveAdWithError(DVAInterstitial& interstitial, const DVARequestError& error) override;
  void interstitialWillPresentScreen(DVAInterstitial& interstitial) override;
  void interstitialDidDismissScreen(DVAInterstitial& interstitial) override;
  void interstitialWillLeaveApplication(DVAInterstitial& interstitial) override;
  void interstitialDidReceiveAdClick(DVAInterstitial& interstitial) override;
  void interstitialDidStartPlayingRewardedClipAd(DVAInterstitial& interstitial) override;
  void interstitialDidRewardUserWithReward(DVAInterstitial& interstitial,
                                           std::shared_ptr<const DVAAdReward> reward) override;

private:
  explicit DVARewardedClipAd(DVASlotEnvironment environment);
  void processMediationAd(const std::shared_ptr<DVAAd>& ad);
  std::shared_ptr<DVAAdFetcher> makeAdFetcher();
  bool isCurrent(const DVAInterstitial& interstitial) const { return interstitial_.get() == &interstitial; }
  void trace(const std::string& what, const std::vector<std::pair<std::string, foundation::Value>>& extra = {});

  DVASlotEnvironment environment_;
  std::shared_ptr<DVAInterstitial> interstitial_;
  bool ready_ = false;
  bool requestInProgress_ = false;
  // From the start of a load until its ad URL or ad is known (the core controller answered).
  bool awaitingAdURL_ = false;
  std::weak_ptr<DVARewardedClipAdDelegate> delegate_;
  // The request, ad unit and request ID are read on the core controller's queue.
  mutable std::mutex lock_;
  std::shared_ptr<DVARequest> request_;
  std::string adUnitID_;
  std::string requestID_;
  std::shared_ptr<DVAAdFetcher> adFetcher_;
  // What the HTTP client counts the ad URL's requests under (HttpRequest::guestPage).
  const std::uint64_t guestPage_ = DVAAdView::newGuestPage();
  std::shared_ptr<DVAAd> receivedAd_;
  std::shared_ptr<DVARewardedClipAdMediationExtension> mediation_;
};

}  // namespace brimvale::ads
