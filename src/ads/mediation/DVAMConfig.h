#pragma once
// A mediation response, parsed once: the global settings, the ping URL templates and the ordered
// list of ad networks, each with its credentials, extras, ping URLs and the adapter class that
// serves it. Read leniently: a key of the wrong type leaves its default; only a missing network
// list or a bad network identifier rejects the response. Read-only once made.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequestError.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVAMAdNetworkConfig {
public:
  // One element of "ad_networks". Nothing with `error` set for a missing or bad "id" (code 7).
  // A configuration may come back together with an error (code 8: adapter problems): callers
  // look at both.
  static std::shared_ptr<DVAMAdNetworkConfig> initWithDictionaryError(const foundation::Dictionary& dictionary,
                                                                      std::optional<DVARequestError>* error);

  const std::string& networkID() const { return networkID_; }
  const std::optional<foundation::Dictionary>& credentials() const { return credentials_; }
  const std::optional<foundation::Dictionary>& extras() const { return extras_; }
  const std::optional<foundation::Dictionary>& ad() const { return ad_; }
  const std::optional<foundation::Value>& allocationID() const { return allocationID_; }
  const std::optional<foundation::Array>& impressionURLs() const { return impressionURLs_; }
  const std::optional<foundation::Array>& clickURLs() const { return clickURLs_; }
  const std::optional<foundation::Array>& videoStartURLs() const { return videoStartURLs_; }
  const std::optional<foundation::Array>& rewardedUserURLs() const { return rewardedUserURLs_; }
  const std::optional<foundation::Dictionary>& nativeRenderedAdLoaderOptions() const { return adLoaderOptions_; }
  const std::optional<std::string>& nativeRenderedHTMLTemplate() const { return htmlTemplate_; }
  const std::optional<std::string>& nativeRenderedAdBaseURL() const { return adBaseURL_; }
  const std::optional<foundation::Array>& nativeRenderedTemplateIDs() const { return templateIDs_; }
  const std::optional<foundation::Dictionary>& nativeRenderedAssets() const { return assets_; }
  const std::optional<foundation::Array>& adapterList() const { return adapterList_; }
  // The adapter list's names that are texts, in order.
  std::vector<std::string> adapterNames() const;
  // Nothing when no listed name is a usable adapter class: the waterfall skips the network.
  const std::optional<DVAMAdapterClass>& adapterClass() const { return adapterClass_; }
  std::optional<std::string> adapterClassName() const;
  // credentials["pubid"].
  std::optional<foundation::Value> publisherID() const;
  std::string description() const;

private:
  DVAMAdNetworkConfig() = default;

  std::string networkID_;
  std::optional<foundation::Dictionary> credentials_, extras_, ad_, adLoaderOptions_, assets_;
  std::optional<foundation::Value> allocationID_;
  std::optional<foundation::Array> impressionURLs_, clickURLs_, videoStartURLs_, rewardedUserURLs_, templateIDs_,
      adapterList_;
  std::optional<std::string> htmlTemplate_, adBaseURL_;
  std::optional<DVAMAdapterClass> adapterClass_;
};

// The most ad networks one mediation response may name; later entries are left out (logged).
inline constexpr std::int64_t kDVAMMaximumAdNetworks = 50;
// The most ping templates one list of a mediation response may hold ("imp_urls", "clickurl",
// "click_urls", "nofill_urls", the video lists); later entries are left out (logged once).
inline constexpr std::int64_t kDVAMMaximumPingTemplates = 20;

class DVAMConfig {
public:
  static constexpr double kDefaultAdNetworkTimeout = 10.0;
  static constexpr long kDefaultBannerAnimationType = 8;

  // `config` is the decoded response. Nothing with `error` set when it has no network list or a
  // network has a bad identifier (code 7).
  static std::shared_ptr<DVAMConfig> initWithAppKeyConfigDictError(std::string appKey, const foundation::Value& config,
                                                                   std::optional<DVARequestError>* error);
  // "banner" 320x50, "largebanner" 320x100, "mrec" 300x250, "fullbanner" 468x60, "leaderboard"
  // 728x90, "skyscraper" 120x600, "interstitial"; anything else the invalid banner type.
  static DVAAdType adTypeFromString(const std::optional<std::string>& text);
  static DVAAdType peekAdTypeFromConfig(const foundation::Dictionary& config);

  const std::string& appKey() const { return appKey_; }
  const DVAAdType& adType() const { return adType_; }
  void setAdType(const DVAAdType& type) { adType_ = type; }
  const std::optional<foundation::Value>& qdata() const { return qdata_; }
  const std::vector<std::shared_ptr<DVAMAdNetworkConfig>>& adNetworkConfigs() const { return adNetworkConfigs_; }
  double refreshInterval() const { return refreshInterval_; }
  // 30000 or more, or not a number: 0 (no refresh).
  void setRefreshInterval(double seconds);
  long bannerAnimationType() const { return bannerAnimationType_; }
  // Seconds.
  double adNetworkTimeout() const { return adNetworkTimeout_; }
  const std::optional<foundation::Array>& impressionURLs() const { return impressionURLs_; }
  const std::optional<foundation::Array>& clickURLs() const { return clickURLs_; }
  const std::optional<foundation::Array>& noFillURLs() const { return noFillURLs_; }
  const std::optional<foundation::Array>& rewards() const { return rewards_; }
  std::string description() const;

private:
  explicit DVAMConfig(std::string appKey) : appKey_(std::move(appKey)), adType_(kDVAAdSizeInvalid) {}
  bool parseConfigError(const foundation::Dictionary& config, std::optional<DVARequestError>* error);
  void parseSettingsConfig(const foundation::Dictionary& settings);

  std::string appKey_;
  DVAAdType adType_;
  std::optional<foundation::Value> qdata_;
  std::vector<std::shared_ptr<DVAMAdNetworkConfig>> adNetworkConfigs_;
  double refreshInterval_ = 0;
  long bannerAnimationType_ = kDefaultBannerAnimationType;
  double adNetworkTimeout_ = kDefaultAdNetworkTimeout;
  std::optional<foundation::Array> impressionURLs_, clickURLs_, noFillURLs_, rewards_;
};

}  // namespace brimvale::ads
