#pragma once
// The parameters a slot sends the core page for one ad request: the publisher's request, the
// slot's ad unit, format and sizes, where a banner sits, the statistics still to report and the
// switches the flags set. A pure function of its input, so it runs without a display; the slot
// gathers the input (asking its owner only what the format needs) and builds the dictionary.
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
  // Quality signals: the application's statistics, the request's mediation extras and the ad
  // statistics not reported yet (each one's dictionary).
  std::optional<foundation::Dictionary> applicationStatistics;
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
  bool calledLoadAndDisplayRequest = false;
  bool manualImpressionsEnabled = false;
  // Flags "use_https" (default on), "prefetch_experiment_id" and "prefetch_enabled".
  bool useHTTPS = true;
  std::optional<std::string> prefetchExperimentID;
  bool prefetchEnabled = false;
  // From the slot's key delegate; empty when there is none.
  foundation::Dictionary viewHierarchy;
};

foundation::Dictionary DVASlotRequestParametersWithInput(const DVASlotRequestInput& input);

}  // namespace brimvale::ads
