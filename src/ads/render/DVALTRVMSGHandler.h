#pragma once
// "instrument": latency measurements from the creative, by "action": "tick" (a named moment),
// "experiment" and "extra" (tags on the "make_wv" time recorder).
#include "ads/render/DVAVMSGHandler.h"

namespace brimvale::ads {

class DVALTRVMSGHandler : public DVAVMSGHandler {
public:
  const ActionTable* actionBlockDictionary() const override;
  // Keyed by "action"; nothing happens for a missing or unknown action.
  static const ActionTable& subActionBlockDictionary();

  void adViewDidReceiveInstrumentNotification(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveTickAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveExperimentAction(DVAAdView* adView, const Parameters& parameters);
  void adViewDidReceiveExtraAction(DVAAdView* adView, const Parameters& parameters);
};

}  // namespace brimvale::ads
