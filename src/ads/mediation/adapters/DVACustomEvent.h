#pragma once
// Custom events: an ad source of the application's own in the mediation waterfall. A mediation
// response names the class in its network entry's "class_name"; the class must have been
// registered here first, and only registered classes are ever made.
//
//   class MyBanner : public DVACustomEventBanner {
//     void requestBannerAdParameterLabelRequest(DVAAdSize size, const std::optional<std::string>& parameter,
//                                               const std::optional<std::string>& label,
//                                               const DVACustomEventRequest& request) override {
//       ... load, then: if (auto d = delegate()) d->customEventBannerDidReceiveAd(*this, view);
//     }
//   };
//   DVACustomEventRegistry::sharedInstance().registerCustomEventClass<MyBanner>("MyBanner");
//
// The registry knows from the registered type which kinds (banner, interstitial, native) a class
// serves, so a response that names a class for the wrong kind is refused before anything is made.
// Custom events call their delegate on the main thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequest.h"
#include "foundation/Value.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

// The targeting of the ad request, and the application's extras for the entry's label.
class DVACustomEventRequest {
public:
  // Copies the connector's facts; the extras come from DVACustomEventExtras registered on the
  // request, under the label of the entry's credentials.
  static DVACustomEventRequest initWithConnector(const DVAMediationAdRequest& connector);

  std::int64_t userGender() const { return userGender_; }
  const std::optional<foundation::Date>& userBirthday() const { return userBirthday_; }
  bool userHasLocation() const { return userHasLocation_; }
  double userLatitude() const { return userLatitude_; }
  double userLongitude() const { return userLongitude_; }
  double userLocationAccuracyInMeters() const { return userLocationAccuracyInMeters_; }
  const std::optional<std::string>& userLocationDescription() const { return userLocationDescription_; }
  const std::optional<std::vector<std::string>>& userKeywords() const { return userKeywords_; }
  // Nothing when the application registered no extras for the label.
  const std::optional<foundation::Dictionary>& additionalParameters() const { return additionalParameters_; }
  bool isTesting() const { return isTesting_; }

private:
  std::int64_t userGender_ = 0;
  std::optional<foundation::Date> userBirthday_;
  bool userHasLocation_ = false;
  double userLatitude_ = 0, userLongitude_ = 0, userLocationAccuracyInMeters_ = 0;
  std::optional<std::string> userLocationDescription_;
  std::optional<std::vector<std::string>> userKeywords_;
  std::optional<foundation::Dictionary> additionalParameters_;
  bool isTesting_ = false;
};

// Extras by label, registered on a DVARequest (registerAdNetworkExtras).
class DVACustomEventExtras : public DVAAdNetworkExtras {
public:
  static constexpr const char* kClassName = "DVACustomEventExtras";
  std::string extrasClassName() const override { return kClassName; }
  std::shared_ptr<DVAAdNetworkExtras> copy() const override { return std::make_shared<DVACustomEventExtras>(*this); }

  // Without a label nothing is stored and "Must specify a label for extras." is logged.
  void setExtrasForLabel(foundation::Dictionary extras, const std::optional<std::string>& label);
  std::optional<foundation::Dictionary> extrasForLabel(const std::string& label) const;
  void removeAllExtras() { extras_.clear(); }
  const std::map<std::string, foundation::Dictionary>& allExtras() const { return extras_; }

private:
  std::map<std::string, foundation::Dictionary> extras_;
};

class DVACustomEventBanner;
class DVACustomEventInterstitial;
class DVACustomEventNativeAd;

class DVACustomEventBannerDelegate {
public:
  virtual ~DVACustomEventBannerDelegate() = default;
  virtual void customEventBannerDidReceiveAd(DVACustomEventBanner& banner, std::shared_ptr<uikit::View> view) = 0;
  virtual void customEventBannerDidFailAd(DVACustomEventBanner& banner, const std::optional<DVAError>& error) = 0;
  virtual void customEventBannerWasClicked(DVACustomEventBanner& banner) = 0;
  virtual void customEventBannerWillPresentModal(DVACustomEventBanner& banner) = 0;
  virtual void customEventBannerWillDismissModal(DVACustomEventBanner& banner) = 0;
  virtual void customEventBannerDidDismissModal(DVACustomEventBanner& banner) = 0;
  virtual void customEventBannerWillLeaveApplication(DVACustomEventBanner& banner) = 0;
  virtual void customEventBannerClickDidOccurInAd(DVACustomEventBanner& banner, uikit::View* view) = 0;
  virtual uikit::ViewController* viewControllerForPresentingModalView() = 0;
};

class DVACustomEventInterstitialDelegate {
public:
  virtual ~DVACustomEventInterstitialDelegate() = default;
  virtual void customEventInterstitialDidReceiveAd(DVACustomEventInterstitial& interstitial) = 0;
  virtual void customEventInterstitialDidFailAd(DVACustomEventInterstitial& interstitial,
                                                const std::optional<DVAError>& error) = 0;
  virtual void customEventInterstitialWasClicked(DVACustomEventInterstitial& interstitial) = 0;
  virtual void customEventInterstitialWillPresent(DVACustomEventInterstitial& interstitial) = 0;
  virtual void customEventInterstitialWillDismiss(DVACustomEventInterstitial& interstitial) = 0;
  virtual void customEventInterstitialDidDismiss(DVACustomEventInterstitial& interstitial) = 0;
  virtual void customEventInterstitialWillLeaveApplication(DVACustomEventInterstitial& interstitial) = 0;
  // Older form of customEventInterstitialDidReceiveAd.
  virtual void customEventInterstitialDidReceiveAdObject(DVACustomEventInterstitial& interstitial,
                                                         const foundation::Value& ad) = 0;
};

class DVACustomEventNativeAdDelegate {
public:
  virtual ~DVACustomEventNativeAdDelegate() = default;
  virtual void customEventNativeAdDidReceiveMediatedNativeAd(DVACustomEventNativeAd& nativeAd,
                                                             std::shared_ptr<DVAMediatedNativeAdContent> ad) = 0;
  virtual void customEventNativeAdDidFailToLoadWithError(DVACustomEventNativeAd& nativeAd,
                                                         const std::optional<DVAError>& error) = 0;
};

// The common base of every custom event class.
class DVACustomEvent {
public:
  virtual ~DVACustomEvent() = default;
};

class DVACustomEventBanner : public virtual DVACustomEvent {
public:
  virtual void requestBannerAdParameterLabelRequest(DVAAdSize size, const std::optional<std::string>& parameter,
                                                    const std::optional<std::string>& label,
                                                    const DVACustomEventRequest& request) = 0;
  std::shared_ptr<DVACustomEventBannerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVACustomEventBannerDelegate> delegate) { delegate_ = std::move(delegate); }

private:
  std::weak_ptr<DVACustomEventBannerDelegate> delegate_;
};

class DVACustomEventInterstitial : public virtual DVACustomEvent {
public:
  virtual void requestInterstitialAdWithParameterLabelRequest(const std::optional<std::string>& parameter,
                                                              const std::optional<std::string>& label,
                                                              const DVACustomEventRequest& request) = 0;
  virtual void presentFromRootViewController(uikit::ViewController* controller) = 0;
  std::shared_ptr<DVACustomEventInterstitialDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVACustomEventInterstitialDelegate> delegate) { delegate_ = std::move(delegate); }

private:
  std::weak_ptr<DVACustomEventInterstitialDelegate> delegate_;
};

class DVACustomEventNativeAd : public virtual DVACustomEvent {
public:
  static constexpr const char* kRequestMethodName = "requestNativeAdWithParameterRequestAdTypesOptionsRootViewController";
  virtual void requestNativeAdWithParameterRequestAdTypesOptionsRootViewController(
      const std::optional<std::string>& parameter, const DVACustomEventRequest& request,
      const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options,
      uikit::ViewController* rootViewController) = 0;
  // Whether the source records clicks on its native ads itself; no unless the class says so.
  virtual bool handlesUserClicks() { return false; }
  std::shared_ptr<DVACustomEventNativeAdDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVACustomEventNativeAdDelegate> delegate) { delegate_ = std::move(delegate); }

private:
  std::weak_ptr<DVACustomEventNativeAdDelegate> delegate_;
};

// One registered custom event class.
struct DVACustomEventClass {
  std::string name;
  std::function<std::shared_ptr<DVACustomEvent>()> make;
  bool isBanner = false;
  bool isInterstitial = false;
  bool isNativeAd = false;
};

class DVACustomEventRegistry {
public:
  static DVACustomEventRegistry& sharedInstance();

  // Registers T under `name` (replacing a class of that name); `factory` makes its instances
  // (default: T's default constructor).
  template <class T>
  void registerCustomEventClass(const std::string& name, std::function<std::shared_ptr<T>()> factory = nullptr) {
    static_assert(std::is_base_of_v<DVACustomEvent, T>,
                  "custom events derive from DVACustomEventBanner, "
                  "DVACustomEventInterstitial or DVACustomEventNativeAd");
    DVACustomEventClass entry;
    entry.name = name;
    if (factory) {
      entry.make = [factory] { return std::static_pointer_cast<DVACustomEvent>(factory()); };
    } else {
      if constexpr (std::is_default_constructible_v<T>) {
        entry.make = [] { return std::static_pointer_cast<DVACustomEvent>(std::make_shared<T>()); };
      }
    }
    entry.isBanner = std::is_base_of_v<DVACustomEventBanner, T>;
    entry.isInterstitial = std::is_base_of_v<DVACustomEventInterstitial, T>;
    entry.isNativeAd = std::is_base_of_v<DVACustomEventNativeAd, T>;
    registerClass(std::move(entry));
  }
  void registerClass(DVACustomEventClass entry);
  void unregisterCustomEventClass(const std::string& name);
  std::optional<DVACustomEventClass> classNamed(const std::string& name) const;

private:
  mutable std::mutex lock_;
  std::map<std::string, DVACustomEventClass> classes_;
};

}  // namespace brimvale::ads
