#pragma once
// One ad response: where its creative comes from (inline HTML with a base URL, or a URL still to
// fetch), its size, tracking URLs, refresh interval, orientations and the per-ad settings the
// rendering side reads. Built from the ad dictionary the core page hands back, completed by the
// fetcher.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/core/DVAStatistics.h"
#include "ads/model/DVAAdSize.h"
#include "foundation/Value.h"

namespace brimvale::uikit {
class View;
}  // namespace brimvale::uikit

namespace brimvale::ads {

class DVAAd;
class DVARequest;

enum DVAAdResponseType : std::uint64_t {
  kDVAAdResponseTypeNone = 0,
  kDVAAdResponseTypeHTML = 1,
  kDVAAdResponseTypeMediation = 2,
  kDVAAdResponseTypeNative = 3,
  kDVAAdResponseTypeCustomRendered = 4,
};

// Interface-orientation masks.
inline constexpr std::uint64_t kDVAOrientationMaskPortrait = 6;
inline constexpr std::uint64_t kDVAOrientationMaskLandscape = 24;
inline constexpr std::uint64_t kDVAOrientationMaskAll = 30;

// The MRAID side of an ad; an ad is an MRAID ad exactly while it has one.
class DVAMRAIDEventHandling {
public:
  virtual ~DVAMRAIDEventHandling() = default;
  virtual void handleErrorAction(const std::string& error, const std::string& action) = 0;
  // Whether the ad is on screen (a full-screen ad appearing or leaving, or the core page's
  // visibility verdict).
  virtual void updateVisibility(bool /*visible*/) {}
  // After every visibility sample: where the ad's view now is.
  virtual void updatePositionFromView(const uikit::View& /*view*/) {}
  // The ad is going away (a new ad, or the slot's end).
  virtual void MRAIDAdDidUnload() {}
};

// Whoever shows a mediated ad.
class DVAAdMediationDelegate {
public:
  virtual ~DVAAdMediationDelegate() = default;
  // The class name of the mediation connector that serves this requester
  // ("DVAMAdNetworkConnectorBanner", "DVAMAdNetworkConnectorInterstitial", ...); nothing when
  // the requester cannot show mediated ads.
  virtual std::optional<std::string> connectorClassForAd(const DVAAd& /*ad*/) { return std::nullopt; }
};

// Limits on what is taken from an ad dictionary that arrives as JSON text.
inline constexpr std::size_t kDVAAdDictionaryMaxBytes = 4 * 1024 * 1024;
inline constexpr int kDVAAdDictionaryMaxDepth = 32;
inline constexpr std::size_t kDVAAdMaxTrackingURLs = 256;

// The ad dictionary in JSON text; nothing when the text is larger than 4 MiB, nested deeper than
// 32 levels, not JSON or not an object.
std::optional<foundation::Dictionary> DVAAdDictionaryFromJSONString(const std::string& text);

// The response headers that a request's extras carry with their ad ("_adHeaders", text values
// only); nothing when there is no such dictionary.
std::optional<DVAHeaders> DVAAdHeadersFromExtras(const foundation::Dictionary& extras);
// The "_adHeaders" dictionary for response headers.
foundation::Dictionary DVAAdHeadersExtrasDictionary(const DVAHeaders& headers);

class DVAAd {
public:
  DVAAd();
  // The ad of a core-page dictionary; a key of the wrong type is ignored. Each tracking-URL list
  // keeps its first 256 entries.
  explicit DVAAd(const foundation::Dictionary& dictionary);
  virtual ~DVAAd() = default;
  // The ad as a core-page dictionary: the dictionary constructor makes an ad with the same
  // creative, size, orientations (any, portrait or landscape), tracking URLs, passback URL and
  // per-ad settings. What the fetcher reads from headers is not in it (the headers travel apart).
  foundation::Dictionary dictionaryRepresentation() const;
  DVAAd(const DVAAd&) = delete;
  DVAAd& operator=(const DVAAd&) = delete;

  // Tracking URLs (absolute URL texts); an entry that is not a URL is skipped, duplicates are
  // kept once.
  std::set<std::string> clickURLs() const { return clickURLs_; }
  std::set<std::string> impressionURLs() const { return impressionURLs_; }
  std::set<std::string> manualImpressionURLs() const { return manualImpressionURLs_; }
  void addClickURLsFromArray(const std::vector<std::string>& urls);
  void addImpressionURLsFromArray(const std::vector<std::string>& urls);
  void addManualImpressionURLsFromArray(const std::vector<std::string>& urls);
  void removeAllImpressionURLs() { impressionURLs_.clear(); }
  void removeAllManualImpressionURLs() { manualImpressionURLs_.clear(); }

  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool on) { scrollEnabled_ = on; }
  bool isFluid() const { return fluid_; }
  void setFluid(bool on) { fluid_ = on; }
  bool hasAdNetworkJavaScript() const { return hasAdNetworkJavaScript_; }

  const std::shared_ptr<DVAStatisticDictionary>& statistics() const { return statistics_; }
  void setStatistics(std::shared_ptr<DVAStatisticDictionary> s) { statistics_ = std::move(s); }

  const std::optional<std::string>& adBaseURL() const { return adBaseURL_; }
  void setAdBaseURL(std::optional<std::string> url) { adBaseURL_ = std::move(url); }
  const std::optional<std::string>& adHTML() const { return adHTML_; }
  void setAdHTML(std::optional<std::string> html) { adHTML_ = std::move(html); }
  const std::optional<std::string>& adURL() const { return adURL_; }
  void setAdURL(std::optional<std::string> url) { adURL_ = std::move(url); }
  const std::optional<DVAHeaders>& responseHeaders() const { return responseHeaders_; }
  void setResponseHeaders(std::optional<DVAHeaders> headers) { responseHeaders_ = std::move(headers); }
  const std::optional<foundation::Dictionary>& radiviVazuConfigurations() const { return radiviVazu_; }
  void setRadiviVazuConfigurations(std::optional<foundation::Dictionary> d) { radiviVazu_ = std::move(d); }
  // The swipe settings ("swipe_to_viewcontroller", when it has entries) and the auto-click
  // protection settings ("auto_protection_configuration"), from which the rendering side makes
  // its objects.
  const std::optional<foundation::Dictionary>& swipeToViewControllerConfigurations() const { return swipe_; }
  void setSwipeToViewControllerConfigurations(std::optional<foundation::Dictionary> d) { swipe_ = std::move(d); }
  const std::optional<foundation::Dictionary>& autoClickProtection() const { return autoClickProtection_; }
  void setAutoClickProtection(std::optional<foundation::Dictionary> d) { autoClickProtection_ = std::move(d); }

  DVAAdResponseType responseType() const { return responseType_; }
  void setResponseType(DVAAdResponseType type) { responseType_ = type; }
  std::shared_ptr<DVAMRAIDEventHandling> MRAIDEventHandler() const { return MRAIDEventHandler_.lock(); }
  void setMRAIDEventHandler(std::weak_ptr<DVAMRAIDEventHandling> h) { MRAIDEventHandler_ = std::move(h); }
  double reloadInterval() const { return reloadInterval_; }
  void setReloadInterval(double seconds) { reloadInterval_ = seconds; }
  std::uint64_t supportedOrientations() const { return supportedOrientations_; }
  void setSupportedOrientations(std::uint64_t mask) { supportedOrientations_ = mask; }
  const std::optional<std::string>& debugDialog() const { return debugDialog_; }
  void setDebugDialog(std::optional<std::string> text) { debugDialog_ = std::move(text); }
  const std::optional<std::string>& customAdSizeString() const { return customAdSizeString_; }
  void setCustomAdSizeString(std::optional<std::string> text) { customAdSizeString_ = std::move(text); }
  // A copy of the request this ad answers.
  std::shared_ptr<const DVARequest> filledRequest() const { return filledRequest_; }
  void setFilledRequest(const DVARequest* request);
  const std::optional<std::string>& adNetworkPassbackURL() const { return adNetworkPassbackURL_; }
  std::shared_ptr<DVAAdMediationDelegate> mediationDelegate() const { return mediationDelegate_.lock(); }
  void setMediationDelegate(std::weak_ptr<DVAAdMediationDelegate> d) { mediationDelegate_ = std::move(d); }
  DVAAdSize size() const { return size_; }
  void setSize(DVAAdSize size) { size_ = size; }

private:
  std::set<std::string> clickURLs_, impressionURLs_, manualImpressionURLs_;
  bool scrollEnabled_ = true;
  bool fluid_ = false;
  bool hasAdNetworkJavaScript_ = false;
  std::shared_ptr<DVAStatisticDictionary> statistics_;
  std::optional<std::string> adBaseURL_, adHTML_, adURL_;
  std::optional<DVAHeaders> responseHeaders_;
  std::optional<foundation::Dictionary> radiviVazu_, swipe_, autoClickProtection_;
  DVAAdResponseType responseType_ = kDVAAdResponseTypeNone;
  std::weak_ptr<DVAMRAIDEventHandling> MRAIDEventHandler_;
  double reloadInterval_ = 0;
  std::uint64_t supportedOrientations_ = kDVAOrientationMaskAll;
  std::optional<std::string> debugDialog_, customAdSizeString_;
  std::shared_ptr<const DVARequest> filledRequest_;
  std::optional<std::string> adNetworkPassbackURL_;
  std::weak_ptr<DVAAdMediationDelegate> mediationDelegate_;
  DVAAdSize size_{{0, 0}, 0};
};

// A banner ad: "refresh_rate" (a number of seconds) becomes its reload interval.
class DVABannerAd : public DVAAd {
public:
  DVABannerAd() = default;
  explicit DVABannerAd(const foundation::Dictionary& dictionary);
};

class DVAInterstitialAd : public DVAAd {
public:
  using DVAAd::DVAAd;
};

}  // namespace brimvale::ads
