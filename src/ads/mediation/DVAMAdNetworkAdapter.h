#pragma once
// The contract between a mediation connector and the adapter of one ad network, and the registry
// of adapter classes by name that a mediation response's "adapters" lists are looked up in.
//
// An adapter is made by its connector for one try (reward video: for as long as the rewarded ad
// keeps the connector), holds the connector weakly, loads through its network's own code and
// answers through the connector's messages. Adapters may answer from any thread: the connectors
// move every message to the main thread before acting on it.
//
// Built-in adapters and the application's own register their classes once at start-up, before
// the first ad request (DVAMAdapterRegistry::registerAdapterClass).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/model/DVAAdReward.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequest.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "foundation/Value.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAMAdNetworkAdapter;
class DVAMRewardedClipAdNetworkAdapter;

class DVAMediatedNativeAdDelegate;

// The native ad object a network delivers (its formats: DVAMediatedNativeAdProtocols.h).
class DVAMediatedNativeAdContent {
public:
  virtual ~DVAMediatedNativeAdContent() = default;
  // The network's listener for impressions, clicks and rendering; none by default.
  virtual std::shared_ptr<DVAMediatedNativeAdDelegate> mediatedNativeAdDelegate() const { return nullptr; }
  virtual std::optional<foundation::Dictionary> extraAssets() const { return std::nullopt; }
};

// What every connector tells its adapter about the request.
class DVAMediationAdRequest {
public:
  virtual ~DVAMediationAdRequest() = default;
  virtual std::optional<std::string> publisherId() const = 0;
  virtual foundation::Dictionary credentials() const = 0;
  virtual bool testMode() const = 0;
  virtual std::shared_ptr<DVAAdNetworkExtras> networkExtras() const = 0;
  virtual std::optional<bool> childDirectedTreatment() const = 0;
  virtual std::int64_t userGender() const = 0;
  virtual std::optional<foundation::Date> userBirthday() const = 0;
  virtual bool userHasLocation() const = 0;
  virtual double userLatitude() const = 0;
  virtual double userLongitude() const = 0;
  virtual double userLocationAccuracyInMeters() const = 0;
  virtual std::optional<std::string> userLocationDescription() const = 0;
  virtual std::optional<std::vector<std::string>> userKeywords() const = 0;
  // ---- internal request facts ----
  virtual std::optional<foundation::Dictionary> inlineAd() const = 0;
  virtual std::optional<foundation::Dictionary> extras() const = 0;
  // One entry per network of the response: that network's adapter list.
  virtual std::optional<std::vector<std::vector<std::string>>> adapterNames() const = 0;
  virtual std::optional<std::string> currentAdapterName() const = 0;
  virtual std::optional<std::string> userRequestAgent() const = 0;
};

// What a banner, interstitial or native adapter may ask of and send to its connector. The first
// argument of every message is the adapter itself.
class DVAMAdNetworkConnector : public DVAMediationAdRequest {
public:
  // The connector's class (kDVAMAdNetworkConnectorBanner, ...): adapters that serve only some
  // formats tell by it what they are asked for.
  virtual std::string className() const { return "DVAMAdNetworkConnector"; }
  // Held weakly: an adapter's ad objects never keep the publisher's controller alive, and one
  // that has gone is gone for them too.
  virtual std::weak_ptr<uikit::ViewController> viewControllerForPresentingModalView() = 0;
  virtual void adapterDidFailAd(DVAMAdNetworkAdapter& adapter, const DVAError& error) = 0;
  // The connector's slot keeps the view on show.
  virtual void adapterDidReceiveAdView(DVAMAdNetworkAdapter& adapter, std::shared_ptr<uikit::View> view) = 0;
  virtual void adapterDidReceiveInterstitial(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidReceiveMediatedNativeAd(DVAMAdNetworkAdapter& adapter,
                                                 std::shared_ptr<DVAMediatedNativeAdContent> ad) = 0;
  virtual void adapterDidGetAdClick(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterWillLeaveApplication(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterWillPresentFullScreenModal(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterWillDismissFullScreenModal(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidDismissFullScreenModal(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterWillPresentInterstitial(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterWillDismissInterstitial(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidDismissInterstitial(DVAMAdNetworkAdapter& adapter) = 0;
  // Older forms of the interstitial-loaded, banner-click and interstitial-failed messages.
  virtual void adapterDidReceiveInterstitialOld(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterClickDidOccurInBanner(DVAMAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidFailInterstitial(DVAMAdNetworkAdapter& adapter, const DVAError& error) = 0;
  // ---- internal ----
  virtual bool shouldEnableAutoClickProtection() const = 0;
  // The "network_id" of the network entry being tried; nothing when it has none.
  virtual std::optional<std::string> networkID() const { return std::nullopt; }
};

// What a reward-video adapter may ask of and send to its connector.
class DVAMRewardedClipAdNetworkConnector : public DVAMediationAdRequest {
public:
  virtual void adapterDidSetUpRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidFailToSetUpRewardedClipAdWithError(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                            const DVAError& error) = 0;
  virtual void adapterDidGetAdClick(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidReceiveRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidOpenRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidStartPlayingRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidCloseRewardedClipAd(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidRewardUserWithReward(DVAMRewardedClipAdNetworkAdapter& adapter,
                                              std::shared_ptr<const DVAAdReward> reward) = 0;
  virtual void adapterWillLeaveApplication(DVAMRewardedClipAdNetworkAdapter& adapter) = 0;
  virtual void adapterDidFailToLoadRewardedClipAdwithError(DVAMRewardedClipAdNetworkAdapter& adapter,
                                                           const DVAError& error) = 0;
};

// A banner, interstitial or native adapter. The optional capabilities answer "not offered" by
// default.
class DVAMAdNetworkAdapter {
public:
  virtual ~DVAMAdNetworkAdapter() = default;
  virtual void getBannerWithSize(DVAAdSize size) = 0;
  virtual void getInterstitial() = 0;
  virtual void stopBeingDelegate() = 0;
  virtual bool isBannerAnimationOK(long animationType) = 0;
  virtual void presentInterstitialFromRootViewController(uikit::ViewController* controller) = 0;
  // False: native ads are not offered (nothing was started).
  virtual bool getNativeAdWithAdTypesOptions(const std::vector<std::string>& /*adTypes*/,
                                             const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& /*options*/) {
    return false;
  }
  // Nothing: not offered.
  virtual std::optional<bool> handlesUserClicks() { return std::nullopt; }
  // False: not offered (the banner keeps its size).
  virtual bool changeAdSizeTo(DVAAdSize /*size*/) { return false; }
};

// A reward-video adapter.
class DVAMRewardedClipAdNetworkAdapter {
public:
  virtual ~DVAMRewardedClipAdNetworkAdapter() = default;
  // False: the adapter has no plain set-up; setUpWithUserID is used instead.
  virtual bool setUp() = 0;
  virtual void setUpWithUserID(const std::optional<std::string>& /*userID*/) {}
  virtual void requestRewardedClipAd() = 0;
  virtual void presentRewardedClipAdWithRootViewController(uikit::ViewController* controller) = 0;
  virtual void stopBeingDelegate() = 0;
};

// One adapter class: its name, how to make its instances and its class-level answers.
struct DVAMAdapterClass {
  using AdapterMaker = std::function<std::shared_ptr<DVAMAdNetworkAdapter>(std::weak_ptr<DVAMAdNetworkConnector>)>;
  using RewardedAdapterMaker =
      std::function<std::shared_ptr<DVAMRewardedClipAdNetworkAdapter>(std::weak_ptr<DVAMRewardedClipAdNetworkConnector>)>;

  explicit DVAMAdapterClass(std::string className = {}) : name(std::move(className)) {}

  std::string name;
  // Empty: the class is no banner/interstitial/native adapter.
  AdapterMaker makeAdapter;
  // Empty: the class is no reward-video adapter.
  RewardedAdapterMaker makeRewardedAdapter;
  // False for adapters written against the interface before the current one: they are named in
  // the old-API warning and never used.
  bool implementsCurrentAPI = true;
  std::optional<std::string> adapterVersion;
  // The extras class the publisher may register for this adapter; nothing when it takes none.
  std::optional<std::string> networkExtrasClass;
  // False when the class gives no answer at all about its extras (logged when asked).
  bool answersNetworkExtrasClass = true;
};

class DVAMAdapterRegistry {
public:
  static DVAMAdapterRegistry& sharedInstance();

  // Replaces a class registered under the same name.
  void registerAdapterClass(DVAMAdapterClass adapterClass);
  void unregisterAdapterClass(const std::string& name);
  // Nothing when no class has that name.
  std::optional<DVAMAdapterClass> classNamed(const std::string& name) const;

private:
  mutable std::mutex lock_;
  std::map<std::string, DVAMAdapterClass> classes_;
};

// The class-level checks.
struct DVAMAdNetworkAdapterChecks {
  // The names that resolve to a registered banner/interstitial/native adapter class.
  static std::set<std::string> availableAdapterNamesInSet(const std::set<std::string>& names);
  static bool classIsAdapterClass(const DVAMAdapterClass& adapterClass);
  static bool classImplementsCurrentAdapterAPI(const DVAMAdapterClass& adapterClass);
};

// The names of the built-in adapters.
inline constexpr const char* kDVAMAdapterDeviriDaRazAds = "DVAMAdapterDeviriDaRazAds";
inline constexpr const char* kDVAMAdapterCustomEvents = "DVAMAdapterCustomEvents";
inline constexpr const char* kDVAMAdapterHTML = "DVAMAdapterHTML";
inline constexpr const char* kDVAMAdURLAdapter = "DVAMAdURLAdapter";

// The application's list of usable adapter names (DVAApplication::availableAdapterNames): the
// built-in names plus `potentialAdapterNames`, keeping those registered as adapters.
void DVAMUpdateAvailableAdapterNamesWithPotentialAdapterNames(
    const std::optional<std::vector<std::string>>& potentialAdapterNames);

}  // namespace brimvale::ads
