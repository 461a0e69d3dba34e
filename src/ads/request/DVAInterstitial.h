#pragma once
// The full-screen interstitial ad. Until the ad pipeline arrives it never becomes ready: it keeps
// its ad unit, delegate and requests so callers can be checked.
#include <memory>
#include <string>
#include <vector>

#include "ads/request/DVARequest.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAInterstitial;

class DVAInterstitialDelegate {
public:
  virtual ~DVAInterstitialDelegate() = default;
  // Sent on the main thread after the full-screen ad has been dismissed.
  virtual void interstitialDidDismissScreen(DVAInterstitial& /*interstitial*/) {}
};

class DVAInterstitial {
public:
  explicit DVAInterstitial(std::string adUnitID) : adUnitID_(std::move(adUnitID)) {}
  static std::unique_ptr<DVAInterstitial> initWithAdUnitID(const std::string& adUnitID) {
    return std::make_unique<DVAInterstitial>(adUnitID);
  }

  const std::string& adUnitID() const { return adUnitID_; }
  std::shared_ptr<DVAInterstitialDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAInterstitialDelegate> delegate) { delegate_ = std::move(delegate); }

  void loadRequest(const DVARequest& request) { loadedRequests_.push_back(request); }
  const std::vector<DVARequest>& loadedRequests() const { return loadedRequests_; }

  bool isReady() const { return false; }
  // Shows the ad from `controller` when ready; an interstitial is shown at most once.
  void presentFromRootViewController(uikit::ViewController& controller);
  int presentCount() const { return presentCount_; }

private:
  std::string adUnitID_;
  std::weak_ptr<DVAInterstitialDelegate> delegate_;
  std::vector<DVARequest> loadedRequests_;
  int presentCount_ = 0;
};

}  // namespace brimvale::ads
