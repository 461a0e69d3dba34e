#pragma once
// The user's report of a bad ad, sent from the ad view's debug dialog to the ad host.
#include <optional>
#include <string>

namespace brimvale::ads {

// Where the report goes: the flag "/deviri/ads/bad_ad_report_path" when set, else the ad host's
// "/s/reportAd"; nothing when neither gives an http(s) URL.
std::optional<std::string> DVABadAdReportURL();
// Posts {"debugHeader": text or null} as pretty-printed JSON; the outcome is not observed.
void DVAReportBadAd(const std::optional<std::string>& debugText);

}  // namespace brimvale::ads
