#pragma once
// The parameters a slot sends the core page for one ad request: the publisher's request, the
// slot's ad unit, format and sizes, where a banner sits, the statistics still to report and the
// switches the flags set. A pure function of its input, so it runs without a display; the slot
// gathers the input on the main thread (asking its owner only what the format needs) and builds
// the dictionary from it on the core controller's request queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/model/DVAAdSize.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

struct DVASlotRequestInput {
  // The publisher's request's own parameters.
  foundation::Dictionary requestParameters;
  // The shared correlator's number; 0 without a correlator.
  std::uint32_t correlationID = 0;
  // Quality signals: the application's statistics, the slot's adapter statistics, the request's
  // mediation extras and the ad statistics not reported yet (each one's dictionary).
  std::optional<foundation::Dictionary> applicationStatistics;
  foundation::Dictionary slotStatistics;
  std::optional<foundation::Dictionary> mediationExtras;
  std::vector<foundation::Dictionary> pendingAdStatistics;
  std::string adUnitID;
  DVAAdType adType{kDVAAdSizeBanner};
  // The owner's valid sizes; asked only for a banner of neither fluid nor interstitial type.
  std::optional<std::vector<DVAAdSize>> validAdSizes;
  // Where a banner sits: the owner's frame and bounds when it gives them, else the ad view's.
  uikit::Rect adViewFrame;
  std::optional<uikit::Rect> ownerFrame;
  std::optional<uikit::Rect> ownerBounds;
  std::string requestID;
  // Where the ad's content sits on the screen, as the owner gives it.
  std::optional<foundation::Dictionary> adPosition;
  bool calledLoadAndDisplayRequest = false;
  bool manualImpressionsEnabled = false;
  // Someone takes the purchases the creatives offer.
  bool hasInAppPurchaseDelegate = false;
  // Flags "use_https" (default on), "prefetch_experiment_id" and "prefetch_enabled".
  bool useHTTPS = true;
  std::optional<std::string> prefetchExperimentID;
  bool prefetchEnabled = false;
  // The fingerprint of the content the application shows (a fresh one, else the stored one).
  std::optional<std::string> contentFingerprint;
  // From the slot's key delegate; empty when there is none.
  foundation::Dictionary viewHierarchy;
  bool crashReportingEnabled = true;
};

foundation::Dictionary DVASlotRequestParametersWithInput(const DVASlotRequestInput& input);

// One request's input on its way from the main thread, which gathers it when the slot asks for
// its ad, to the core controller's request queue, which names the request and builds the
// parameters: neither reads the other's fields. Thread-safe.
class DVASlotRequestSnapshot {
public:
  void setInput(std::shared_ptr<const DVASlotRequestInput> input);
  void setRequestID(std::string requestID);
  std::string requestID() const;
  // The parameters of the input with the request's ID; nothing before an input is set.
  std::optional<foundation::Dictionary> parameters() const;

private:
  mutable std::mutex lock_;
  std::shared_ptr<const DVASlotRequestInput> input_;
  std::string requestID_;
};

}  // namespace brimvale::ads
