/*
 * Stands in for the mediation side in the adapter tests: a test sets plain fields, the adapter
 * reads them through the overridden getters, and what the adapter reports back is appended to one
 * log in order. Payloads that a short line cannot hold, such as errors, views and native ads, are
 * kept beside the log. Tests normally compare the log with take(), which also empties it for the
 * next step; the payload fields stay until a test clears them or a new message changes them. One
 * object serves both the ordinary and the rewarded connector interface, and both write to the same
 * log.
 */
#pragma once
// A connector that records, as short lines, every message an adapter sends it, and answers the
// request facts a test sets.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"

namespace brimvale::ads::testing {

// The click and leave callbacks exist in both interfaces and differ only in the adapter type they
// take. They are separate overloads here but write the same "click" and "leave" lines.
class FakeConnector : public DVAMAdNetworkConnector, public DVAMRewardedClipAdNetworkConnector {
public:
  // ---- what the adapter sent ----
  std::vector<std::string> log;
  // Filled by failed ads and failed rewarded loads only. It keeps growing until a test clears it,
  // since take() leaves it alone.
  std::vector<DVAError> errors;
  // Shares ownership of the last view received, so a test can compare it by identity with the
  // adapter's own view.
  std::shared_ptr<uikit::View> receivedView;
  // Holds the last native ad and is not cleared by take(). A test that expects no ad must reset it
  // first.
  std::shared_ptr<DVAMediatedNativeAdContent> receivedNativeAd;

  // ---- the request facts ----
  std::optional<std::string> publisher = "unit-7";
  // credentials() returns a copy of this, so a change made by a test is seen at the adapter's next
  // call, not in a dictionary already handed out.
  foundation::Dictionary data;
  bool test = false;
  std::shared_ptr<DVAAdNetworkExtras> extrasObject;
  std::optional<std::string> network;
  bool autoClickProtection = false;
  std::int64_t gender = 0;
  std::optional<std::vector<std::string>> keywords;
  // Weak, so the test has to own the controller. Once the test lets it go, the adapter is handed
  // an expired pointer.
  std::weak_ptr<uikit::ViewController> controller;
  // The connector class the adapter is told it talks to.
  std::string connectorClass = "DVAMAdNetworkConnectorBanner";

  // The class is only a string, which lets this one type pass for a banner, interstitial or native
  // connector, even changing between a request and its answer.
  std::string className() const override { return connectorClass; }
  std::optional<std::string> publisherId() const override { return publisher; }
  foundation::Dictionary credentials() const override { return data; }
  bool testMode() const override { return test; }
  std::shared_ptr<DVAAdNetworkExtras> networkExtras() const override { return extrasObject; }
  // This and the other getters that return a constant have no field behind them. To test such a
  // fact, add a field and return it here.
  std::optional<bool> childDirectedTreatment() const override { return std::nullopt; }
  std::int64_t userGender() const override { return gender; }
  std::optional<foundation::Date> userBirthday() const override { return std::nullopt; }
  bool userHasLocation() const override { return false; }
  double userLatitude() const override { return 0; }
  double userLongitude() const override { return 0; }
  double userLocationAccuracyInMeters() const override { return 0; }
  std::optional<std::string> userLocationDescription() const override { return std::nullopt; }
  std::optional<std::vector<std::string>> userKeywords() const override { return keywords; }
  std::optional<foundation::Dictionary> inlineAd() const override { return std::nullopt; }
  std::optional<foundation::Dictionary> extras() const override { return std::nullopt; }
  std::optional<std::vector<std::vector<std::string>>> adapterNames() const override { return std::nullopt; }
  std::optional<std::string> currentAdapterName() const override { return std::nullopt; }
  std::optional<std::string> userRequestAgent() const override { return std::nullopt; }
  bool shouldEnableAutoClickProtection() const override { return autoClickProtection; }
  std::optional<std::string> networkID() const override { return network; }

  std::weak_ptr<uikit::ViewController> viewControllerForPresentingModalView() override { return controller; }
  // The error is kept whole and also written as "fail", domain, code and text with spaces between.
  // Domain "net", code 42 and text "own" give "fail net 42 own"; with no text the line ends in a
  // space after the code.
  void adapterDidFailAd(DVAMAdNetworkAdapter&, const DVAError& error) override {
    errors.push_back(error);
    log.push_back("fail " + error.domain + " " + std::to_string(error.code) + " " +
                  error.localizedDescription.value_or(""));
  }
  void adapterDidReceiveAdView(DVAMAdNetworkAdapter&, std::shared_ptr<uikit::View> view) override {
    receivedView = std::move(view);
    log.push_back("view");
  }
  void adapterDidReceiveInterstitial(DVAMAdNetworkAdapter&) override { log.push_back("interstitial"); }
  void adapterDidReceiveMediatedNativeAd(DVAMAdNetworkAdapter&, std::shared_ptr<DVAMediatedNativeAdContent> ad) override {
    receivedNativeAd = std::move(ad);
    log.push_back("native");
  }
  void adapterDidGetAdClick(DVAMAdNetworkAdapter&) override { log.push_back("click"); }
  void adapterWillLeaveApplication(DVAMAdNetworkAdapter&) override { log.push_back("leave"); }
  void adapterWillPresentFullScreenModal(DVAMAdNetworkAdapter&) override { log.push_back("willPresentModal"); }
  void adapterWillDismissFullScreenModal(DVAMAdNetworkAdapter&) override { log.push_back("willDismissModal"); }
  void adapterDidDismissFullScreenModal(DVAMAdNetworkAdapter&) override { log.push_back("didDismissModal"); }
  void adapterWillPresentInterstitial(DVAMAdNetworkAdapter&) override { log.push_back("willPresentInterstitial"); }
  void adapterWillDismissInterstitial(DVAMAdNetworkAdapter&) override { log.push_back("willDismissInterstitial"); }
  void adapterDidDismissInterstitial(DVAMAdNetworkAdapter&) override { log.push_back("didDismissInterstitial"); }
  // The "old" prefix keeps these older callbacks apart from the current ones, so a test expecting
  // "interstitial" or "click" fails if the adapter uses the wrong one.
  void adapterDidReceiveInterstitialOld(DVAMAdNetworkAdapter&) override { log.push_back("old interstitial"); }
  void adapterClickDidOccurInBanner(DVAMAdNetworkAdapter&) override { log.push_back("old click"); }
  // The error is dropped here: neither its code nor its text can be checked afterwards.
  void adapterDidFailInterstitial(DVAMAdNetworkAdapter&, const DVAError&) override { log.push_back("old fail"); }

  // ---- reward video ----
  void adapterDidSetUpRewardedClipAd(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("setUp"); }
  // Records only that set-up failed; the error itself is not kept.
  void adapterDidFailToSetUpRewardedClipAdWithError(DVAMRewardedClipAdNetworkAdapter&, const DVAError&) override {
    log.push_back("setUpFail");
  }
  void adapterDidGetAdClick(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("click"); }
  void adapterDidReceiveRewardedClipAd(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("video"); }
  void adapterDidOpenRewardedClipAd(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("open"); }
  void adapterDidStartPlayingRewardedClipAd(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("play"); }
  void adapterDidCloseRewardedClipAd(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("close"); }
  // The reward is not looked at, so a test may pass null.
  void adapterDidRewardUserWithReward(DVAMRewardedClipAdNetworkAdapter&, std::shared_ptr<const DVAAdReward>) override {
    log.push_back("reward");
  }
  void adapterWillLeaveApplication(DVAMRewardedClipAdNetworkAdapter&) override { log.push_back("leave"); }
  // The line carries the code alone, so code 9 gives "videoFail 9". The domain and text have to be
  // read from the errors.
  void adapterDidFailToLoadRewardedClipAdwithError(DVAMRewardedClipAdNetworkAdapter&, const DVAError& error) override {
    errors.push_back(error);
    log.push_back("videoFail " + std::to_string(error.code));
  }

  std::vector<std::string> take() {
    auto out = std::move(log);
    // A moved-from vector is valid but its contents are unspecified, so clear() is what guarantees
    // that the next step starts with an empty log.
    log.clear();
    return out;
  }
};

}  // namespace brimvale::ads::testing
