// The request-parameter builder: one table of slot inputs and the dictionary each must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ads/request/DVASlotRequestParameters.h"

namespace brimvale::ads {
namespace {

using foundation::Array;
using foundation::Dictionary;

// Taking doubles turns the integer arguments into doubles, so the expected dictionary holds the
// same kind of number as a frame does. The keys are w and h, whereas ad_pos uses width and height.
Dictionary rect(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// The common starting point for the banner rows. It leaves useHTTPS at its default, which yields
// force_https "1"; rows concerned with something else switch it off to keep their expected
// dictionary short.
DVASlotRequestInput banner() {
  DVASlotRequestInput input;
  input.adType = DVAAdType(kDVAAdSizeBanner);
  input.adViewFrame = {0, 0, 320, 50};
  return input;
}

struct Case {
  std::string name;
  DVASlotRequestInput input;
  Dictionary want;
};

std::vector<Case> cases() {
  std::vector<Case> table;
  {
    auto in = banner();
    in.requestParameters = {{"kw", "stars"}};
    table.push_back({"a bare banner: its place from the ad view, https forced", in, {{"kw", "stars"}, {"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}, {"force_https", "1"}}});
  }
  {
    auto in = banner();
    in.adViewFrame = {5, 6, 320, 50};
    // Usable sizes are written as width x height and joined with "|" in the given order. The
    // invalid one in the middle leaves no empty place: "320x50|300x250".
    in.validAdSizes = std::vector<DVAAdSize>{kDVAAdSizeBanner, kDVAAdSizeInvalid, kDVAAdSizeMediumRectangle};
    // The owner's frame wins over the view's place at 5, 6. With no owner bounds, ad_bounds takes
    // the view's size at origin 0, 0, not the view's own offset.
    in.ownerFrame = uikit::Rect{10, 700, 320, 50};
    in.useHTTPS = false;
    table.push_back({"the owner's sizes (the invalid one skipped) and frame; the view's size as bounds", in, {{"sz", "320x50|300x250"}, {"ad_frame", rect(10, 700, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}}});
  }
  {
    auto in = banner();
    // A list that holds nothing usable behaves like no list: the sz key is absent, not empty.
    in.validAdSizes = std::vector<DVAAdSize>{kDVAAdSizeInvalid};
    in.ownerBounds = uikit::Rect{0, 0, 640, 100};
    in.useHTTPS = false;
    table.push_back({"no usable size sends no sz; the owner's bounds win", in, {{"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 640, 100)}}});
  }
  {
    // Starts from an empty input instead of banner(). The sizes and owner frame are filled in on
    // purpose, to show that an interstitial ignores them.
    DVASlotRequestInput in;
    in.adType = DVAAdType::initForInterstitial();
    in.validAdSizes = std::vector<DVAAdSize>{kDVAAdSizeBanner};
    in.ownerFrame = uikit::Rect{1, 2, 3, 4};
    in.adUnitID = "unit/1";
    in.useHTTPS = false;
    table.push_back({"an interstitial: its format only, no sizes and no place", in, {{"slotname", "unit/1"}, {"format", "interstitial_mb"}}});
  }
  {
    auto in = banner();
    // For a fluid type the size goes out as "320x50_mb" under format, and no sz is sent. The valid
    // size and the view's frame are both 320x50 here, so this row does not tell which of them is
    // used.
    in.adType = DVAAdType(kDVAAdSizeFluid);
    in.validAdSizes = std::vector<DVAAdSize>{kDVAAdSizeBanner};
    in.useHTTPS = false;
    table.push_back({"a fluid banner asks for height only", in, {{"format", "320x50_mb"}, {"fluid", "height"}, {"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}}});
  }
  {
    auto in = banner();
    in.adType = DVAAdType(kDVAAdSizeAdaptiveStripPortrait);
    in.useHTTPS = false;
    table.push_back({"an adaptive strip is full width with its height left to the host", in, {{"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}, {"strip_w", "full"}, {"strip_h", "auto"}}});
  }
  {
    auto in = banner();
    in.applicationStatistics = Dictionary{{"launches", 3}};
    // Present but empty, so quality_signals gets no "request" part. The last row fills the same
    // field and does get one.
    in.mediationExtras = Dictionary{};
    // The pending ads' dictionaries become an array under "ads", in the order given.
    in.pendingAdStatistics = {Dictionary{{"qid", "a"}}, Dictionary{{"qid", "b"}}};
    in.requestID = "r-7";
    in.calledLoadAndDisplayRequest = true;
    in.manualImpressionsEnabled = true;
    in.prefetchExperimentID = "e9";
    in.prefetchEnabled = true;
    in.viewHierarchy = {{"depth", 4}};
    table.push_back({"signals (an empty part left out) and every switch", in, {{"quality_signals", Dictionary{{"app", Dictionary{{"launches", 3}}}, {"ads", Array{Dictionary{{"qid", "a"}}, Dictionary{{"qid", "b"}}}}}}, {"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}, {"request_id", "r-7"}, {"cladr", "1"}, {"d_imp_hdr", "1"}, {"force_https", "1"}, {"view_hierarchy", Dictionary{{"depth", 4}}}, {"eid", "e9"}, {"_forcePrefetch", "1"}}});
  }
  {
    auto in = banner();
    // As a signed 32-bit number this would read -2. The expected value is 4294967294 held in 64
    // bits, so a narrowing or sign-extending conversion fails the row.
    in.correlationID = 0xFFFFFFFEu;
    in.slotStatistics = Dictionary{{"adapter_exit", Array{"0", "3"}}};
    in.adPosition = Dictionary{{"x", 10.0}, {"y", 20.0}, {"width", 320.0}, {"height", 50.0}, {"visible", true}};
    in.hasInAppPurchaseDelegate = true;
    in.contentFingerprint = "f00d";
    // Only the off state is sent, as "0"; the rows that leave this field alone expect no cre key.
    in.crashReportingEnabled = false;
    in.useHTTPS = false;
    table.push_back({"the correlator's number (unsigned, all 32 bits), the slot's signals, the ad's place, purchases, content and crash reporting off", in, {{"correlation_id", std::int64_t{0xFFFFFFFE}}, {"quality_signals", Dictionary{{"slots", Dictionary{{"adapter_exit", Array{"0", "3"}}}}}}, {"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}, {"ad_pos", Dictionary{{"x", 10.0}, {"y", 20.0}, {"width", 320.0}, {"height", 50.0}, {"visible", true}}}, {"iap_set", "1"}, {"content_info", Dictionary{{"fingerprint", "f00d"}, {"v", std::int64_t{1}}}}, {"cre", "0"}}});
  }
  {
    auto in = banner();
    // Both keys collide with ones the builder can write. slotname is replaced because the slot has
    // an ad unit, while format "x" survives because a plain banner writes no format of its own.
    in.requestParameters = {{"slotname", "from the request"}, {"format", "x"}};
    in.adUnitID = "mine";
    in.mediationExtras = Dictionary{{"net", "n"}};
    in.useHTTPS = false;
    table.push_back({"the slot's own values replace the request's", in, {{"slotname", "mine"}, {"format", "x"}, {"quality_signals", Dictionary{{"request", Dictionary{{"net", "n"}}}}}, {"ad_frame", rect(0, 0, 320, 50)}, {"ad_bounds", rect(0, 0, 320, 50)}}});
  }
  return table;
}

TEST(SlotRequestParameters, EachInputGivesItsDictionary) {
  for (const auto& c : cases()) {
    // Both sides become a Value so that one comparison covers the nested dictionaries and arrays,
    // and describe() can print either side in full when a row fails.
    foundation::Value got = DVASlotRequestParametersWithInput(c.input);
    foundation::Value want = c.want;
    EXPECT_TRUE(got == want) << c.name << "\ngot:  " << foundation::describe(got) << "\nwant: " << foundation::describe(want);
  }
}

}  // namespace
}  // namespace brimvale::ads
