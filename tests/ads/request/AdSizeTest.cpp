/*
 * Checks ad sizes, the ad types built on them and the request errors, mostly through tables of
 * cases. A size is a width and a height plus flags, and the flags decide how it resolves against a
 * device and how it is described. Tests that depend on a screen build a ScreenDevice and pass its
 * device in, so phone and tablet results can be compared side by side. Ad types add the
 * interstitial state to a size, which changes equality, hash and validity. A failed size check
 * fills in a DVAError, the same plain form that a DVARequestError converts to.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "TestSupport.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequestError.h"

namespace brimvale::ads {
namespace {

using testing::ScreenDevice;

// Compares exactly, without a tolerance. The text in what identifies the case, since failures in a
// loop all report the same line.
void expectSize(uikit::Size actual, double w, double h, const std::string& what) {
  EXPECT_EQ(actual.width, w) << what;
  EXPECT_EQ(actual.height, h) << what;
}

TEST(AdSizeTest, FromCGSizeFindsNamedSizesAndElseMakesACustomOne) {
  struct Case {
    uikit::Size in;
    DVAAdSize out;
  };
  // Only an exact match gives a named size: {320, 51} is one point off the banner and becomes
  // custom, flag 0x1. {0, 0} is custom too, while {-1, -1} is the invalid size.
  const Case cases[] = {
      {{320, 50}, kDVAAdSizeBanner},
      {{320, 100}, kDVAAdSizeLargeBanner},
      {{300, 250}, kDVAAdSizeMediumRectangle},
      {{468, 60}, kDVAAdSizeFullBanner},
      {{728, 90}, kDVAAdSizeLeaderboard},
      {{120, 600}, kDVAAdSizeSkyscraper},
      {{-1, -1}, kDVAAdSizeInvalid},
      {{320, 51}, {{320, 51}, 0x1}},
      {{0, 0}, {{0, 0}, 0x1}},
  };
  for (const auto& c : cases) {
    auto got = DVAAdSizeFromCGSize(c.in);
    EXPECT_TRUE(DVAAdSizeEqualToSize(got, c.out)) << NSStringFromCGSize(c.in) << " -> " << DVAAdSizeDescription(got);
  }
  // Fluid sizes carry flag 0x20 and keep the size they were given.
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAdSizeMakeFluid({10, 20}), {{10, 20}, 0x20}));
  EXPECT_FALSE(DVAAdSizeEqualToSize(kDVAAdSizeAdaptiveStripPortrait, kDVAAdSizeAdaptiveStripLandscape));
}

TEST(AdSizeTest, ResolvedSizesOnAPhoneAndATablet) {
  // The third argument makes the device a phone (true) or a tablet (false), which selects the
  // strip heights below.
  ScreenDevice phone(320, 568, true);
  ScreenDevice tablet(768, 1024, false);
  struct Case {
    DVAAdSize size;
    uikit::Size onPhone, onTablet;
  };
  // A portrait strip takes the short side of these screens and a landscape strip the long one: 320
  // and 568 on the phone, 768 and 1024 on the tablet. Phone heights are 50 and 32; on the tablet
  // both are 90, or 66 when skinny. A plain fluid size gets the screen width and height 1, but one
  // made with {200, 40} keeps that. Flags 0x3 join custom (0x1) and full width (0x2), so the width
  // 5 is dropped and the height 77 kept.
  const Case cases[] = {
      {kDVAAdSizeBanner, {320, 50}, {320, 50}},
      {kDVAAdSizeSkyscraper, {120, 600}, {120, 600}},
      {kDVAAdSizeAdaptiveStripPortrait, {320, 50}, {768, 90}},
      {kDVAAdSizeAdaptiveStripLandscape, {568, 32}, {1024, 90}},
      {kDVAAdSizeAdaptiveStripSkinnyPortrait, {320, 50}, {768, 66}},
      {kDVAAdSizeAdaptiveStripSkinnyLandscape, {568, 32}, {1024, 66}},
      {kDVAAdSizeFluid, {320, 1}, {768, 1}},
      {DVAAdSizeMakeFluid({200, 40}), {200, 40}, {200, 40}},
      {{{100, 100}, 0}, {0, 0}, {0, 0}},         // flags 0 but not a standard size
      {{{100, 77}, 0x1}, {100, 77}, {100, 77}},  // custom
      {{{5, 77}, 0x3}, {320, 77}, {768, 77}},    // full width, own height
      {{{5, 77}, 0x2}, {0, 0}, {0, 0}},          // full width, neither strip nor custom
      {kDVAAdSizeInvalid, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto name = DVAAdSizeDescription(c.size);
    auto p = CGSizeFromDVAAdSize(c.size, *phone.device);
    auto t = CGSizeFromDVAAdSize(c.size, *tablet.device);
    expectSize(p, c.onPhone.width, c.onPhone.height, "phone " + name);
    expectSize(t, c.onTablet.width, c.onTablet.height, "tablet " + name);
  }
}

TEST(AdSizeTest, StripsSpanTheMonitorAsItStandsInTheirOwnOrientation) {
  // A landscape monitor: the phone's upright bounds are 800 x 1280, but a strip for the way the
  // profile stands spans the monitor's 1280, and one for the other way its 800.
  ScreenDevice portraitPhone(1280, 800, true, "9.0.0", 1);
  ScreenDevice landscapePhone(1280, 800, true, "9.0.0", 3);
  // The height belongs to the strip and the width to the orientation: a portrait strip is 50 high
  // and a landscape one 32, whether it spans 1280 or 800.
  expectSize(CGSizeFromDVAAdSize(kDVAAdSizeAdaptiveStripPortrait, *portraitPhone.device), 1280, 50, "portrait phone");
  expectSize(CGSizeFromDVAAdSize(kDVAAdSizeAdaptiveStripLandscape, *portraitPhone.device), 800, 32, "portrait phone");
  expectSize(CGSizeFromDVAAdSize(kDVAAdSizeAdaptiveStripLandscape, *landscapePhone.device), 1280, 32, "landscape phone");
  expectSize(CGSizeFromDVAAdSize(kDVAAdSizeAdaptiveStripPortrait, *landscapePhone.device), 800, 50, "landscape phone");
}

TEST(AdSizeTest, FluidWidthFollowsTheKeyWindowInLandscape) {
  // Older systems report the key window in portrait; the fluid width is the landscape width then.
  ScreenDevice oldLandscape(320, 568, true, "7.1", 3);
  // The screen is given as 320 x 568, so a width of 568 shows that the sides were swapped for
  // orientation 3.
  expectSize(CGSizeFromDVAAdSize(kDVAAdSizeFluid, *oldLandscape.device), 568, 1, "OS 7 landscape");
}

TEST(AdSizeTest, ValidityForScreenWithItsErrors) {
  ScreenDevice phone(320, 568, true);
  struct Case {
    DVAAdSize size;
    bool valid;
    std::string error;
  };
  // The size is resolved first and then has to fit the screen either way up. {500, 300} passes on
  // 320 x 568 because turned it needs 300 x 500; {-300, -50} is measured as 300 x 50. The
  // leaderboard fails since 728 exceeds both sides, and its message says "custom size" although it
  // is a named one. The invalid size has a message of its own.
  const Case cases[] = {
      {kDVAAdSizeBanner, true, ""},
      {kDVAAdSizeFluid, true, ""},
      {{{100, 100}, 0}, true, ""},     // resolves to 0 x 0
      {{{500, 300}, 0x1}, true, ""},   // fits sideways
      {{{-300, -50}, 0x1}, true, ""},  // absolute values count
      {kDVAAdSizeLeaderboard, false,
       "Not enough space to show ad with custom size, {728, 90}. Please use a size that fits the current "
       "screen bounds of {320, 568}."},
      {{{2000, 50}, 0x1}, false,
       "Not enough space to show ad with custom size, {2000, 50}. Please use a size that fits the current "
       "screen bounds of {320, 568}."},
      {kDVAAdSizeInvalid, false, "Invalid ad size."},
  };
  for (const auto& c : cases) {
    // Code -1 is a marker that the check doesn't use: if it is still there afterwards, nothing was
    // written to the error.
    DVAError error{"none", -1, std::nullopt, std::nullopt};
    EXPECT_EQ(DVAAdSizeIsValidForScreen(c.size, *phone.device, &error), c.valid) << DVAAdSizeDescription(c.size);
    if (c.valid) {
      EXPECT_EQ(error.code, -1) << "an error was set for a valid size";
    } else {
      EXPECT_EQ(error.domain, "com.deviri.ads.private");
      EXPECT_EQ(error.code, 3);
      EXPECT_EQ(error.localizedDescription, c.error);
    }
  }
  // The size refused on the phone fits here, as 728 is below the tablet's 768.
  ScreenDevice tablet(768, 1024, false);
  EXPECT_TRUE(DVAAdSizeIsValidForScreen(kDVAAdSizeLeaderboard, *tablet.device));
}

TEST(AdSizeTest, Descriptions) {
  // Named sizes print their constant; the others are described by their flags. A fluid size with
  // its own measures no longer prints as kDVAAdSizeFluid. Flags without a wording of their own are
  // printed in hexadecimal without a prefix, so 0x48 appears as 48 and not as 72. The full width
  // text writes its height with six decimals, unlike the short numbers in braces.
  const std::pair<DVAAdSize, std::string> cases[] = {
      {kDVAAdSizeBanner, "kDVAAdSizeBanner"},
      {kDVAAdSizeSkyscraper, "kDVAAdSizeSkyscraper"},
      {kDVAAdSizeAdaptiveStripPortrait, "kDVAAdSizeAdaptiveStripPortrait"},
      {kDVAAdSizeAdaptiveStripSkinnyLandscape, "kDVAAdSizeAdaptiveStripSkinnyLandscape"},
      {kDVAAdSizeFluid, "kDVAAdSizeFluid"},
      {kDVAAdSizeInvalid, "kDVAAdSizeInvalid"},
      {{{10, 10}, 0x1}, "Custom DVAAdSize: {10, 10}"},
      {{{10.5, 0}, 0x1}, "Custom DVAAdSize: {10.5, 0}"},
      {{{0, 40}, 0x3}, "Full width DVAAdSize with height: 40.000000"},
      {{{10, 10}, 0x20}, "Fluid DVAAdSize: {10, 10}"},
      {{{10, 10}, 0}, "DVAAdSize: {10, 10}, 0"},
      {{{1, 2}, 0x48}, "DVAAdSize: {1, 2}, 48"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(DVAAdSizeDescription(size), text);
}

TEST(AdSizeTest, BoxingAndSizeTexts) {
  // Only a boxed ad size comes back as it was. A bare uikit::Size, even one with the banner's
  // measures, and an empty value both unbox to the invalid size.
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAdSizeFromNSValue(NSValueFromDVAAdSize(kDVAAdSizeFluid)), kDVAAdSizeFluid));
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAdSizeFromNSValue(std::any(uikit::Size{320, 50})), kDVAAdSizeInvalid));
  EXPECT_TRUE(DVAAdSizeEqualToSize(DVAAdSizeFromNSValue(std::any()), kDVAAdSizeInvalid));

  // A text needs exactly two numbers around a single x; otherwise both sides become 0, so "320"
  // doesn't keep its width. 1e400 is beyond the range of a double and also gives 0 x 0 instead of
  // infinity.
  const std::pair<std::string, uikit::Size> texts[] = {
      {"320x50", {320, 50}},
      {"10.5x3", {10.5, 3}},
      {"", {0, 0}},
      {"320", {0, 0}},
      {"x50", {0, 0}},
      {"320x50x2", {0, 0}},
      {"axb", {0, 0}},
      {"1e400x5", {0, 0}},
  };
  for (const auto& [text, size] : texts) expectSize(DVAAdSizeFromSizeString(text), size.width, size.height, text);
}

TEST(AdTypeTest, EqualityAndHashAgree) {
  auto interstitial = DVAAdType::interstitialAdType();
  auto other = DVAAdType::initForInterstitial();
  auto rewarded = DVAAdType::initForRewardedClipAd();
  auto banner = DVAAdType::bannerAdTypeForSize(kDVAAdSizeBanner);
  auto invalidBanner = DVAAdType::bannerAdTypeForSize(kDVAAdSizeInvalid);

  EXPECT_TRUE(interstitial.isInterstitial());
  EXPECT_FALSE(rewarded.isInterstitial());
  EXPECT_TRUE(rewarded.isRewardedClipAd());
  EXPECT_EQ(interstitial, other);
  EXPECT_EQ(interstitial.hash(), 1u);
  // Equality is wider than the predicates: a rewarded type isn't an interstitial, yet the two
  // compare equal, and so does a banner of invalid size.
  EXPECT_EQ(interstitial, rewarded);
  EXPECT_EQ(interstitial, invalidBanner);
  EXPECT_FALSE(interstitial == banner);
  // Flags take part in the comparison: {320, 50} with flags 0 is the banner, with 0x1 it is a
  // different type.
  EXPECT_EQ(banner, DVAAdType::bannerAdTypeForSize({{320, 50}, 0}));
  EXPECT_FALSE(banner == DVAAdType::bannerAdTypeForSize({{320, 50}, 0x1}));

  // Whatever compares equal hashes equal, so sets hold one of them.
  std::unordered_set<DVAAdType, DVAAdType::Hash> set{interstitial, other, rewarded, invalidBanner};
  EXPECT_EQ(set.size(), 1u);
  set.insert(banner);
  // -0.0 and 0.0 compare equal but differ in their bits, so a hash over the raw bytes would let
  // both in. The set ends with three members: the interstitial group, the banner and one
  // zero-width size.
  set.insert(DVAAdType::bannerAdTypeForSize({{-0.0, 50}, 0x1}));
  set.insert(DVAAdType::bannerAdTypeForSize({{0.0, 50}, 0x1}));
  EXPECT_EQ(set.size(), 3u);

  // An interstitial whose size was changed is still the interstitial type.
  auto changed = DVAAdType::interstitialAdType();
  // The interstitial state outranks the size in both equality and hash, so the new size changes
  // neither.
  changed.setAdSize(kDVAAdSizeBanner);
  EXPECT_FALSE(changed == banner);
  EXPECT_EQ(changed, interstitial);
  EXPECT_EQ(changed.hash(), interstitial.hash());
}

// An interstitial is valid without a banner size, while a rewarded type is not valid here. Banners
// follow the screen check: the strip resolves to 320 x 50 and fits, the leaderboard is too wide
// either way up.
TEST(AdTypeTest, ValidityAndDescription) {
  ScreenDevice phone(320, 568, true);
  EXPECT_TRUE(DVAAdType::interstitialAdType().isValid(*phone.device));
  EXPECT_FALSE(DVAAdType::initForRewardedClipAd().isValid(*phone.device));
  EXPECT_TRUE(DVAAdType::bannerAdTypeForSize(kDVAAdSizeAdaptiveStripPortrait).isValid(*phone.device));
  EXPECT_FALSE(DVAAdType::bannerAdTypeForSize(kDVAAdSizeLeaderboard).isValid(*phone.device));
  EXPECT_EQ(DVAAdType::interstitialAdType().description(), "DVAAdType interstitial type");
  EXPECT_EQ(DVAAdType::bannerAdTypeForSize(kDVAAdSizeBanner).description(),
            "DVAAdType banner with size: kDVAAdSizeBanner");
}

TEST(RequestErrorTest, CodesAndMessages) {
  // Unknown codes such as 99 and -1 keep their number but borrow the message of code 0. The
  // message of code 4 contains the system version of the running device, so the expected text has
  // to be put together at run time.
  const std::pair<long, std::string> cases[] = {
      {0, "Request Error: Invalid ad request parameter(s). Check the Xcode console for details."},
      {1, "Request Error: No ad to show."},
      {2, "Request Error: A network error occurred."},
      {3, "Request Error: Server error processing the request."},
      {4, "Request Error: This device's OS is " + DVADevice::sharedInstance().systemVersion() +
              ". It is below the minimum of 6.0."},
      {5, "Request Error: The Deviri Ad request was unable to be fulfilled before a timeout occurred."},
      {6, "Request Error: Will not send request because interstitial object has been used."},
      {7, "Request Error: The mediation response was invalid."},
      {8, "Request Error: Cannot find an ad network adapter for mediation."},
      {9, "Request Error: No ad to show from all configured ad networks."},
      {10, "Request Error: Incompatible ad type requested."},
      {11, "Request Error: Internal error."},
      {12, "Request Error: Invalid argument."},
      {13, "Request Error: Received invalid response."},
      {99, "Request Error: Invalid ad request parameter(s). Check the Xcode console for details."},
      {-1, "Request Error: Invalid ad request parameter(s). Check the Xcode console for details."},
  };
  for (const auto& [code, message] : cases) {
    auto e = DVARequestError::errorWithCode(code);
    EXPECT_EQ(e.domain(), "com.deviri.ads");
    EXPECT_EQ(e.code(), code);
    // The one message is stored under both keys, description and failure reason.
    EXPECT_EQ(e.userInfo(), (foundation::Dictionary{{"NSLocalizedDescription", message},
                                                    {"NSLocalizedFailureReason", message}}))
        << code;
    auto plain = e.error();
    EXPECT_EQ(plain.domain, "com.deviri.ads");
    EXPECT_EQ(plain.code, code);
    EXPECT_EQ(plain.localizedDescription, message);
  }
}

TEST(RequestErrorTest, StatusCustomMessageAndUnderlyingError) {
  // A custom message replaces the standard text of the code, and the HTTP status is added as a
  // separate entry.
  auto e = DVARequestError::errorWithCode(3, nullptr, 404, "Gone fishing.");
  EXPECT_EQ(e.localizedDescription(), "Gone fishing.");
  EXPECT_EQ(e.userInfo().at("HttpStatus"), foundation::Value("HTTP status 404: not found"));
  EXPECT_EQ(DVARequestError::errorWithCode(2, nullptr, 503).userInfo().at("HttpStatus"),
            foundation::Value("HTTP status 503: service unavailable"));
  // Status 0 means that there was none, so the key is left out altogether.
  EXPECT_EQ(DVARequestError::errorWithCode(2, nullptr, 0).userInfo().count("HttpStatus"), 0u);

  auto network = dva_errorWithDomain("network", 7, "Could not connect to the server.");
  // Without a custom message, the text of the underlying error takes precedence over the standard
  // one for code 2.
  auto wrapped = DVARequestError::errorWithCodeUnderlyingError(2, network);
  EXPECT_EQ(wrapped.localizedDescription(), "Could not connect to the server.");
  ASSERT_TRUE(wrapped.underlyingError());
  EXPECT_EQ(wrapped.underlyingError()->domain, "network");

  // An error of a foreign domain is not made as such: it becomes the internal error.
  auto foreign = DVARequestError::initWithDomainCodeUserInfo("elsewhere", 42, {{"NSLocalizedDescription", "x"}});
  EXPECT_EQ(foreign.domain(), "com.deviri.ads");
  EXPECT_EQ(foreign.code(), 11);
  EXPECT_EQ(foreign.localizedDescription(), "Request Error: Internal error.");
  // The foreign error isn't lost: its domain, code and message stay readable as the underlying
  // error, while the outer error shows only the internal one.
  ASSERT_TRUE(foreign.underlyingError());
  EXPECT_EQ(foreign.underlyingError()->domain, "elsewhere");
  EXPECT_EQ(foreign.underlyingError()->code, 42);
  EXPECT_EQ(foreign.underlyingError()->localizedDescription, "x");
}

}  // namespace
}  // namespace brimvale::ads
