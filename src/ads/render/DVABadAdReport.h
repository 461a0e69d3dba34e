#pragma once
// The user's report of a bad ad, sent from the ad view's debug dialog to the ad host.
#include <cstdint>
#include <optional>
#include <string>

#include "network/HttpClient.h"

namespace brimvale::ads {

// Where the report goes: the flag "/deviri/ads/bad_ad_report_path" when set, else the ad host's
// "/s/reportAd"; nothing when neither gives an http(s) URL.
std::optional<std::string> DVABadAdReportURL();
// Posts {"debugHeader": text or null} as pretty-printed JSON; the outcome is not observed. A report
// to a host other than the ad host's own (the flag chose it) is a guest's request, counted under
// the ad's page `guestPage` (DVAAdView::guestPage()).
void DVAReportBadAd(const std::optional<std::string>& debugText, std::uint64_t guestPage = 0,
                    network::HttpClient& client = network::HttpClient::shared());

}  // namespace brimvale::ads
