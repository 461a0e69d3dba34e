/*
 * Builds the parameter dictionary of an ad request from one input, and keeps the latest input and
 * request ID under a lock until the parameters are asked for. The caller's own parameters are
 * copied first, so a key set later replaces theirs. Optional values that are absent or empty add
 * no key. The snapshot stores the request ID apart from the input, so either can be replaced
 * without the other.
 */
#include "ads/request/DVASlotRequestParameters.h"

#include "ads/core/DVACategories.h"

namespace brimvale::ads {

foundation::Dictionary DVASlotRequestParametersWithInput(const DVASlotRequestInput& input) {
  auto parameters = input.requestParameters;
  if (input.correlationID != 0) parameters["correlation_id"] = static_cast<std::int64_t>(input.correlationID);
  // Gathered apart so that "quality_signals" is added only when at least one group has content.
  foundation::Dictionary signals;
  if (input.applicationStatistics && !input.applicationStatistics->empty()) signals["app"] = *input.applicationStatistics;
  if (!input.slotStatistics.empty()) signals["slots"] = input.slotStatistics;
  if (input.mediationExtras && !input.mediationExtras->empty()) signals["request"] = *input.mediationExtras;
  if (!input.pendingAdStatistics.empty()) {
    foundation::Array ads;
    for (const auto& record : input.pendingAdStatistics) ads.emplace_back(record);
    signals["ads"] = std::move(ads);
  }
  if (!signals.empty()) parameters["quality_signals"] = std::move(signals);
  if (!input.adUnitID.empty()) parameters["slotname"] = input.adUnitID;
  const auto& adType = input.adType;
  // The first match wins: an interstitial or fluid slot sends no "sz", even when valid sizes are
  // given.
  if (adType.isInterstitial()) {
    parameters["format"] = "interstitial_mb";
  } else if (DVAAdSizeIsFluid(adType.adSize())) {
    parameters["format"] = "320x50_mb";
    parameters["fluid"] = "height";
  } else if (input.validAdSizes) {
    std::string sz;
    for (const auto& size : *input.validAdSizes) {
      // Invalid sizes are skipped, and if no others remain "sz" is left out. Fractions are cut
      // off: 320x50 and 300.5x250 give "320x50|300x250".
      if (DVAAdSizeEqualToSize(size, kDVAAdSizeInvalid)) continue;
      auto concrete = CGSizeFromDVAAdSize(size);
      if (!sz.empty()) sz += "|";
      sz += std::to_string(static_cast<unsigned long>(concrete.width)) + "x" +
            std::to_string(static_cast<unsigned long>(concrete.height));
    }
    if (!sz.empty()) parameters["sz"] = sz;
  }
  if (!adType.isInterstitial()) {
    // Where the banner sits, from its owner, else from the ad view.
    const auto& viewFrame = input.adViewFrame;
    // Frame and bounds fall back separately. An ad view at 10,20 sized 320x50 gives bounds at 0,0
    // with the same size.
    parameters["ad_frame"] = DVAShortDictionaryFromCGRect(input.ownerFrame.value_or(viewFrame));
    parameters["ad_bounds"] =
        DVAShortDictionaryFromCGRect(input.ownerBounds.value_or(uikit::Rect{0, 0, viewFrame.width, viewFrame.height}));
  }
  if (DVAAdSizeIsFullWidth(adType.adSize())) {
    parameters["strip_w"] = "full";
    if (DVAAdSizeIsAdaptiveStrip(adType.adSize())) parameters["strip_h"] = "auto";
  }
  if (!input.requestID.empty()) parameters["request_id"] = input.requestID;
  if (input.adPosition) parameters["ad_pos"] = *input.adPosition;
  if (input.calledLoadAndDisplayRequest) parameters["cladr"] = "1";
  if (input.manualImpressionsEnabled) parameters["d_imp_hdr"] = "1";
  if (input.hasInAppPurchaseDelegate) parameters["iap_set"] = "1";
  if (input.useHTTPS) parameters["force_https"] = "1";
  if (input.contentFingerprint) {
    parameters["content_info"] = foundation::Dictionary{{"fingerprint", *input.contentFingerprint}, {"v", std::int64_t{1}}};
  }
  if (!input.viewHierarchy.empty()) parameters["view_hierarchy"] = input.viewHierarchy;
  if (input.prefetchExperimentID) parameters["eid"] = *input.prefetchExperimentID;
  if (input.prefetchEnabled) parameters["_forcePrefetch"] = "1";
  // The reverse of the flags above: sent only when the setting is off.
  if (!input.crashReportingEnabled) parameters["cre"] = "0";
  return parameters;
}

void DVASlotRequestSnapshot::setInput(std::shared_ptr<const DVASlotRequestInput> input) {
  std::lock_guard lock(lock_);
  input_ = std::move(input);
}

void DVASlotRequestSnapshot::setRequestID(std::string requestID) {
  std::lock_guard lock(lock_);
  requestID_ = std::move(requestID);
}

std::string DVASlotRequestSnapshot::requestID() const {
  std::lock_guard lock(lock_);
  return requestID_;
}

std::optional<foundation::Dictionary> DVASlotRequestSnapshot::parameters() const {
  DVASlotRequestInput named;
  {
    std::lock_guard lock(lock_);
    // No answer until an input has been set, even if a request ID is already there.
    if (!input_) return std::nullopt;
    // Copied under the lock so that the building below runs without holding it. The stored request
    // ID replaces the input's own even when empty, and then no "request_id" is sent.
    named = *input_;
    named.requestID = requestID_;
  }
  return DVASlotRequestParametersWithInput(named);
}

}  // namespace brimvale::ads
