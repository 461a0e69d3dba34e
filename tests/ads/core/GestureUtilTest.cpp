/*
 * Checks how much of an ad view is covered by the views in front of it, how battery state,
 * reachability and digests become plain values, and which identifier triple goes with an OS
 * version and tracking setting. The covering cases build small view trees and need GTK started and
 * the view class registered first. The identifier cases wrap a DVADevice in a DVAGestureIdUtil,
 * and both work on the same defaults store. The battery and reachability tests replace a source
 * shared by the process and must reset it at their end, or later tests would read the canned
 * values.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "ads/core/DVADevice.h"
#include "ads/core/DVAGestureUtil.h"
#include "network/Reachability.h"
#include "support/Files.h"
#include "uikit/Device.h"
#include "uikit/View.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::TempDir;

// Adds nothing to a plain view; it exists to have a type of its own that can be registered and
// then found by name.
struct AdView : uikit::View {
  using uikit::View::View;
};
// Not registered itself, so it can be found only by being an AdView.
struct SmallAdView : AdView {
  using AdView::AdView;
};

class CoveredRectTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    // The lookup works from a class name in text, so the name has to be tied to the type before
    // any case runs. A failed assertion above returns early and skips this.
    DVARegisterViewClass<AdView>("AdView");
  }
};

// A window's content: views are added under the root (or under one another) in drawing order,
// back to front.
struct Scene {
  // Declared before the list of views, so the views are destroyed while their root still exists.
  uikit::View root{uikit::Rect{0, 0, 320, 480}};
  // Owns the added views. Each is allocated separately, so the references handed out and the
  // pointers in the tree stay valid as the vector grows.
  std::vector<std::unique_ptr<uikit::View>> views;
  template <class T = uikit::View>
  uikit::View& add(uikit::Rect frame, uikit::View* parent = nullptr, bool hidden = false) {
    views.push_back(std::make_unique<T>(frame));
    (parent ? *parent : root).addSubview(*views.back());
    views.back()->setHidden(hidden);
    return *views.back();
  }
};

TEST_F(CoveredRectTest, WalksTheViewsBackToFront) {
  // The two empty answers mean different things: null says there was no visible instance to
  // measure, while zero says one was found and nothing covers it.
  const uikit::Rect null = DVARectNull(), zero{};
  struct Case {
    const char* what;
    std::function<void(Scene&)> build;
    uikit::Rect expected;
    const char* className = "AdView";
  } cases[] = {
      {"no view of the class", [](Scene& s) { s.add({0, 0, 10, 10}); }, null},
      {"unknown class name", [](Scene& s) { s.add<AdView>({0, 0, 100, 50}); }, null, "NoSuchView"},
      {"the only instance is hidden", [](Scene& s) { s.add<AdView>({0, 0, 100, 50}, nullptr, true); }, null},
      {"nothing in front", [](Scene& s) { s.add<AdView>({0, 0, 100, 50}); }, zero},
      {"half covered by a later sibling",
       [](Scene& s) {
         // The ad spans x 0 to 100 and y 100 to 150, and the sibling x 50 to 150 over the same
         // height. They share x 50 to 100, hence {50, 100, 50, 50}.
         s.add<AdView>({0, 100, 100, 50});
         s.add({50, 100, 100, 50});
       },
       {50, 100, 50, 50}},
      {"a view behind does not cover",
       [](Scene& s) {
         s.add({0, 0, 320, 480});
         s.add<AdView>({0, 100, 100, 50});
       },
       zero},
      {"a hidden container hides its visible subviews",
       [](Scene& s) {
         s.add<AdView>({0, 100, 100, 50});
         // The hidden flag is set on the container alone. Its full-size subview is not hidden
         // itself, so this fails if the walk checks each view only on its own.
         auto& box = s.add({0, 0, 320, 480}, nullptr, true);
         s.add({0, 0, 320, 480}, &box);
       },
       zero},
      {"touching edges do not cover",
       [](Scene& s) {
         // The ad ends at x 100, exactly where the sibling begins, so the overlap would be zero
         // wide and counts as none.
         s.add<AdView>({0, 100, 100, 50});
         s.add({100, 100, 50, 50});
       },
       zero},
      {"a subclass counts; its own subviews do not cover it",
       [](Scene& s) {
         auto& ad = s.add<SmallAdView>({10, 10, 100, 50});
         s.add({0, 0, 100, 50}, &ad);
       },
       zero},
      {"only the first instance is measured; later ones are skipped",
       [](Scene& s) {
         s.add<AdView>({0, 0, 100, 50});
         // Lies exactly over the first ad but does not count as covering it. The plain view added
         // next does: it shares x 90 to 100 and y 40 to 50 with the ad, giving {90, 40, 10, 10}.
         s.add<AdView>({0, 0, 100, 50});
         s.add({90, 40, 100, 100});
       },
       {90, 40, 10, 10}},
      {"nested views are measured in window coordinates",
       [](Scene& s) {
         // The container's origin is added to the ad's, placing it at x 30 to 130 and y 40 to 140.
         // The front view starts at 100, 100 and runs past both edges, which leaves 30 by 40. Its
         // small subview lies inside that area and does not change the result.
         auto& box = s.add({20, 30, 200, 200});
         s.add<AdView>({10, 10, 100, 100}, &box);
         auto& front = s.add({100, 100, 200, 200});
         s.add({0, 0, 20, 20}, &front);  // 100..120 in the window: inside the ad (30..130, 40..140)
       },
       {100, 100, 30, 40}},
  };
  for (const auto& c : cases) {
    Scene scene;
    c.build(scene);
    uikit::Rect covered = DVACoveredRectOfFirstVisibleViewUnder(c.className, &scene.root);
    // A null rectangle is recognised by its predicate rather than by comparing coordinates, so the
    // two kinds of expectation are checked separately.
    if (DVARectIsNull(c.expected))
      EXPECT_TRUE(DVARectIsNull(covered)) << c.what;
    else
      EXPECT_EQ(covered, c.expected) << c.what;
  }
  EXPECT_TRUE(DVARectIsNull(DVACoveredRectOfFirstVisibleViewUnder("AdView", nullptr)));
}

// The level is multiplied by 100 and cut towards zero, not rounded: 0.999 gives 99 and 0.011 gives
// 1. A level of -1 is passed on as -100 rather than clamped to zero.
TEST(GestureUtilTest, PacksBatteryLevelAndState) {
  struct Case {
    float level;
    std::int32_t state;
    std::int32_t percent;
  } cases[] = {
      {0.5f, 2, 50},
      {-1.0f, 0, -100},
      {1.0f, 3, 100},
      {0.999f, 1, 99},
      {0.0f, 1, 0},
      {0.011f, 2, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t packed = DVAPackBatteryPercentAndState(c.level, c.state);
    // The percentage sits in the low 32 bits and the state in the high 32. Casting back to a
    // signed type is what recovers a negative percentage.
    EXPECT_EQ(static_cast<std::int32_t>(packed & 0xffffffffu), c.percent) << c.level;
    EXPECT_EQ(static_cast<std::int32_t>(packed >> 32), c.state) << c.level;
  }
  // As 32 bits, -100 is ffffff9c. It must be narrowed before it is combined, because sign
  // extension to 64 bits would fill the state half with ones.
  EXPECT_EQ(DVAPackBatteryPercentAndState(-1.0f, 0), 0x00000000ffffff9cu);

  uikit::device::setBatterySourceForTesting(
      [] { return uikit::device::Battery{0.5f, uikit::device::BatteryState::Charging}; });
  EXPECT_EQ(DVABatteryPercentAndState(), (std::uint64_t{2} << 32) | 50u);
  uikit::device::setBatterySourceForTesting({});
}

TEST(GestureUtilTest, ReachabilityFlags) {
  network::Reachability::setSourceForTesting([] { return network::kFlagReachable | network::kFlagIsWWAN; });
  // Starts at a value that neither source produces, so a call that wrote nothing would show.
  std::uint32_t flags = 7;
  EXPECT_TRUE(DVAGestureReachabilityFlags(&flags));
  EXPECT_EQ(flags, network::kFlagReachable | network::kFlagIsWWAN);
  network::Reachability::setSourceForTesting([] { return std::nullopt; });
  // Having no answer from the source still counts as success and clears the flags; the call fails
  // when there is nowhere to write.
  EXPECT_TRUE(DVAGestureReachabilityFlags(&flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(DVAGestureReachabilityFlags(nullptr));
  network::Reachability::setSourceForTesting({});
}

TEST(GestureUtilTest, WebSafeBase64AndDigest) {
  const std::uint8_t zeros[16] = {};
  // Sixteen bytes are 128 bits, which takes 22 characters of six bits each. The usual padding to
  // 24 is left off.
  EXPECT_EQ(DVAWebSafeBase64Encode(zeros, 16), std::string(22, 'A'));
  const std::uint8_t high[2] = {0xfb, 0xff};
  // The bits 111110 111111 1111 give 62, 63 and, filled up with two zero bits, 60. The first two
  // are where the web-safe alphabet differs, with "-" and "_" in place of "+" and "/".
  EXPECT_EQ(DVAWebSafeBase64Encode(high, 2), "-_8");
  EXPECT_EQ(DVAWebSafeBase64Encode(high, -1), "");

  // All UTF-8 bytes are digested: "é" is two bytes but one UTF-16 unit.
  std::array<std::uint8_t, 16> digest{};
  ASSERT_TRUE(DVADigestUTF8String("h\xC3\xA9llo", &digest));
  EXPECT_EQ(DVAWebSafeBase64Encode(digest.data(), 16), "vlDoR4zyT_NZW8cwf7kbUA");
  // This byte opens a two-byte sequence that never continues, so the text is refused before
  // anything is digested.
  EXPECT_FALSE(DVADigestUTF8String("\xC3", &digest));  // not UTF-8
  EXPECT_FALSE(DVADigestUTF8String(std::nullopt, &digest));
  EXPECT_FALSE(DVADigestUTF8String("x", nullptr));
}

// Supplies the same kind of canned environment as a device needs, with an empty info dictionary
// and no URL handlers. The defaults are shared by the devices a test builds, so a stored
// identifier remains for later ones.
struct IdFixture {
  TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "d.plist"};
  DVADeviceEnvironment env;
  IdFixture() {
    env.mainScreenBounds = [] { return uikit::Rect{0, 0, 320, 568}; };
    env.mainScreenScale = [] { return 2.0; };
    env.keyWindowFrame = [] { return uikit::Rect{0, 0, 320, 568}; };
    env.machine = [] { return "x86_64"; };
    env.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    env.canOpenURL = [](const std::string&) { return false; };
    env.infoDictionary = [] { return foundation::Dictionary{}; };
    env.advertisingIdentifier = [] { return "6D92078A-8246-4BA4-AE5B-76104861E7DC"; };
    env.temporaryDirectory = dir.path() / "tmp";
  }
  DVADeviceProfile profile(std::string version, bool limited) {
    DVADeviceProfile p;
    p.systemVersion = std::move(version);
    p.limitAdTracking = limited;
    return p;
  }
};

// OS 9 yields type 4, built from the advertising identifier. OS 5.1 yields type 1, where an
// identifier made for the app is kept in the defaults and its digest is sent instead.
TEST(GestureIdUtilTest, IdentifierTripleByOSVersionAndTracking) {
  IdFixture f;
  {
    DVADevice device(f.profile("9.0.0", true), f.env, f.defaults);
    DVAGestureIdUtil util(device, f.defaults);
    auto triple = DVAAdvertisingIdentifierTriple(util);
    EXPECT_EQ(triple.type, 4);
    EXPECT_TRUE(triple.optedOut);
    // Twenty-two times "A" is the encoding of sixteen zero bytes, so the field keeps its normal
    // length while carrying nothing.
    EXPECT_EQ(triple.identifier, std::string(22, 'A'));  // no identifier leaves while limited
  }
  {
    DVADevice device(f.profile("9.0.0", false), f.env, f.defaults);
    DVAGestureIdUtil util(device, f.defaults);
    auto triple = DVAAdvertisingIdentifierTriple(util);
    EXPECT_EQ(triple.type, 4);
    EXPECT_FALSE(triple.optedOut);
    // The sixteen bytes behind the UUID text are encoded, not its characters: the leading 6D 92 07
    // becomes "bZIH".
    EXPECT_EQ(triple.identifier, "bZIHioJGS6SuW3YQSGHn3A");
  }
  {
    DVADevice device(f.profile("5.1", true), f.env, f.defaults);
    DVAGestureIdUtil util(device, f.defaults);
    // The profile asks for limited tracking, yet on this OS version the device is not reported as
    // opted out.
    EXPECT_FALSE(util.deviceOptedOut());
    std::string id = util.deviceIdentifier();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(util.deviceIdentifier(), id);  // made once, then kept
    EXPECT_EQ(f.defaults.object("dvaAppId"), foundation::Value(id));
    auto triple = DVAAdvertisingIdentifierTriple(util);
    EXPECT_EQ(triple.type, 1);
    std::array<std::uint8_t, 16> digest{};
    ASSERT_TRUE(DVADigestUTF8String(id, &digest));
    EXPECT_EQ(triple.identifier, DVAWebSafeBase64Encode(digest.data(), 16));
  }
  // Type 0 passes the text through unchanged. Type 4 must parse as a UUID, and type 1 needs some
  // text to digest; otherwise the triple carries no identifier.
  EXPECT_EQ(DVAIdentifierTripleFor(0, false, "as-is").identifier, "as-is");
  EXPECT_EQ(DVAIdentifierTripleFor(4, false, "not a uuid").identifier, std::nullopt);
  EXPECT_EQ(DVAIdentifierTripleFor(1, false, std::nullopt).identifier, std::nullopt);
}

TEST(GestureIdUtilTest, OSVersionParts) {
  IdFixture f;
  struct Case {
    std::string version;
    std::int32_t major, minor, bugFix;
    bool atLeast8_1;
  } cases[] = {
      {"9.0.0", 9, 0, 0, true},
      {"8.1", 8, 1, 0, true},
      {"8.0.9", 8, 0, 9, false},
      {"10", 10, 0, 0, true},
  };
  for (const auto& c : cases) {
    DVADevice device(f.profile(c.version, true), f.env, f.defaults);
    DVAGestureIdUtil util(device, f.defaults);
    EXPECT_EQ(util.osVersion(), c.version);
    // Starting from -1 exposes a part that was not written, since a missing part such as the minor
    // in "10" must come back as 0.
    std::int32_t major = -1, minor = -1, bugFix = -1;
    util.getOSMajorMinorBugFix(&major, &minor, &bugFix);
    EXPECT_EQ((std::array{major, minor, bugFix}), (std::array{c.major, c.minor, c.bugFix})) << c.version;
    // Each output may be null, so a caller can ask for just the part it needs.
    util.getOSMajorMinorBugFix(nullptr, &minor, nullptr);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(util.isOSAtLeastMajorMinorBug(8, 1, 0), c.atLeast8_1) << c.version;
  }
}

}  // namespace
}  // namespace brimvale::ads
