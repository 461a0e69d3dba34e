// One slot's screen takeover with stand-in participants, and the built-in images.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "ads/render/DVAIntermission.h"
#include "ads/render/DVAIntrinsicImages.h"
#include "ads/request/DVASlot.h"
#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/webkit/FakeAdWebView.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;

// Checks which screen events a slot's delegate receives while participants join and leave a
// DVAIntermission, and which pixel and point sizes the intrinsic images get at several densities.
// The fixture owns one Events log that both the delegate and the participants write to, so
// comparing a single vector also fixes the order of their calls. A participant joins through
// join(), announces that it will leave, then reports that it has left. The tests vary that
// sequence by overlap, repetition, destruction and the foreground notification. The image test
// stands apart and uses no fixture state.
struct Events : DVASlotAdEventDelegate {
  std::vector<std::string> log;
  void slotWillPresentScreen(DVASlot&) override { log.push_back("will present"); }
  void slotWillDismissScreen(DVASlot&) override { log.push_back("will dismiss"); }
  void slotDidDismissScreen(DVASlot&) override { log.push_back("did dismiss"); }
};

// Leaves the screen on a later main-loop turn, as a real dismissal does.
struct Participant : DVAIntermitting, std::enable_shared_from_this<Participant> {
  std::string name;
  bool dismissOnForeground = true;
  // A strong reference, so a participant keeps its intermission alive until it is destroyed
  // itself.
  std::shared_ptr<DVAIntermission> joined;
  // Points into the fixture's Events object and is not owned, so no participant may log after the
  // fixture is gone.
  std::vector<std::string>* log;
  Participant(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void presentFromViewControllerCompletion(uikit::ViewController*, std::function<void()>) override {}
  // Reports "will" at once and "did" from a queued block, which leaves a gap where another
  // participant could wrongly start to leave. The completion is ignored.
  void relinquishScreenWithCompletion(std::function<void()>) override {
    log->push_back(name + " relinquishes");
    joined->participantWillRelinquishScreen(this);
    // The queued block holds only a weak reference, so it does not prolong the participant's life
    // and does nothing if the participant is gone by then. shared_from_this() needs a shared_ptr
    // owner, which join() provides.
    std::weak_ptr<Participant> weak = shared_from_this();
    dispatch::main().async([weak] {
      if (auto self = weak.lock()) {
        self->log->push_back(self->name + " gone");
        self->joined->participantDidRelinquishScreen(self.get());
      }
    });
  }
  bool shouldDismissOnApplicationEnteringForeground() override { return dismissOnForeground; }
  std::shared_ptr<DVAIntermission> intermission() const override { return joined; }
};

class IntermissionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    DVASlotEnvironment env;
    env.webViewFactory = brimvale::testing::FakeAdWebView::factory();
    env.flagDefaults = &defaults;
    // Hands back no timer, so nothing timed can add events to the log.
    env.timerMaker = [](double, std::function<void()>) -> std::unique_ptr<DVASlotTimer> { return nullptr; };
    slot = DVASlot::make({}, env);
    slot->setAdEventDelegate(events);
    uikit::Application::setIdleInhibitorForTesting([this](bool on) { idle.push_back(on); });
  }
  // The hook set in SetUp captures this, so it must be replaced before the fixture is destroyed.
  void TearDown() override { uikit::Application::setIdleInhibitorForTesting({}); }
  std::shared_ptr<Participant> join(const std::string& name, const std::shared_ptr<DVAIntermission>& intermission) {
    auto p = std::make_shared<Participant>(name, &events->log);
    // Set before addParticipant, so intermission() already answers correctly if it is asked during
    // the call.
    p->joined = intermission;
    intermission->addParticipant(p);
    return p;
  }
  void settle() {
    // The condition is never true, so the loop runs for the full 30 ms and late events get their
    // chance to appear.
    dispatch::runMainUntil([] { return false; }, 30ms);
  }

  brimvale::testing::TempDir dir;
  // Must stay below dir, whose path it uses, and above slot, whose environment holds a pointer to
  // it.
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<DVASlot> slot;
  std::vector<bool> idle;
};

TEST_F(IntermissionTest, OverlappingParticipantsMakeOneTakeover) {
  EXPECT_EQ(DVAIntermission::initWithSlot(nullptr), nullptr);
  auto intermission = DVAIntermission::initWithSlot(slot);
  auto ad = join("ad", intermission);
  auto browser = join("browser", intermission);
  EXPECT_EQ(events->log, std::vector<std::string>{"will present"});
  EXPECT_TRUE(idle.empty()) << "a presentation alone leaves the screen saver alone";

  intermission->participantWillRelinquishScreen(browser.get());
  intermission->participantDidRelinquishScreen(browser.get());
  EXPECT_EQ(events->log, std::vector<std::string>{"will present"}) << "the ad is still up";

  intermission->participantWillRelinquishScreen(ad.get());
  intermission->participantWillRelinquishScreen(ad.get());  // a repeat changes nothing
  // Joining while the last one leaves extends the same takeover.
  auto another = join("another", intermission);
  intermission->participantDidRelinquishScreen(ad.get());
  intermission->participantDidRelinquishScreen(another.get());
  // There is no second "will present" for the late joiner, yet there is a second "will dismiss",
  // although that participant never announced its leaving.
  EXPECT_EQ(events->log, (std::vector<std::string>{"will present", "will dismiss", "will dismiss", "did dismiss"}));
  EXPECT_TRUE(idle.empty());
  intermission->participantDidRelinquishScreen(another.get());
  EXPECT_EQ(events->log.size(), 4u) << "a participant that is not there has no effect";
}

TEST_F(IntermissionTest, ParticipantsThatVanishStillEndTheTakeover) {
  auto intermission = DVAIntermission::initWithSlot(slot);
  auto ad = join("ad", intermission);
  ad.reset();
  intermission.reset();
  // Neither relinquish method was called: dropping the references alone has to complete the
  // sequence.
  EXPECT_EQ(events->log, (std::vector<std::string>{"will present", "will dismiss", "did dismiss"}));
}

TEST_F(IntermissionTest, ReturningToTheForegroundDismissesOneAfterAnother) {
  auto intermission = DVAIntermission::initWithSlot(slot);
  auto first = join("first", intermission);
  auto stays = join("stays", intermission);
  stays->dismissOnForeground = false;
  auto second = join("second", intermission);
  foundation::NotificationCenter::defaultCenter().post(uikit::kApplicationWillEnterForegroundNotification, foundation::applicationSender());
  // Five entries are "will present" plus two for each of the two leaving participants. settle()
  // then gives an unwanted sixth time to show up.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return events->log.size() >= 5; }, 2s));
  settle();
  // No "will dismiss" is expected, because one participant is still on screen.
  EXPECT_EQ(events->log, (std::vector<std::string>{"will present", "first relinquishes", "first gone",
                                                   "second relinquishes", "second gone"}))
      << "the second leaves only once the first has gone";
  ASSERT_EQ(intermission->activeParticipants().size(), 1u);
  EXPECT_EQ(intermission->activeParticipants()[0].weakObject(), stays);
}

TEST(IntrinsicImages, DensityPicksTheFileAndImagesAreMadeOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    double density;
    int closePixels;
    // Points are pixels divided by density: at 1.5 the 50-pixel file is used, giving about 33.3
    // points.
    double closePoints;
  } cases[] = {{1.0, 25, 25}, {1.5, 50, 50 / 1.5}, {2.0, 50, 25}, {3.0, 50, 50 / 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.density);
    DVAIntrinsicImages images(c.density);
    auto close = images.closeButton();
    ASSERT_TRUE(close);
    EXPECT_EQ(close, images.closeButton()) << "the same image every time";
    EXPECT_EQ(gdk_pixbuf_get_width(close->pixbuf()), c.closePixels);
    EXPECT_DOUBLE_EQ(close->size().width, c.closePoints);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(close->pixbuf()));
    // Multiplying by the density turns points back into pixels: 27 at density 1, 54 at the higher
    // ones.
    EXPECT_DOUBLE_EQ(images.browserBackButton()->size().width * c.density, c.closePixels == 25 ? 27 : 54);
    EXPECT_DOUBLE_EQ(images.transparentImage()->size().width, 10);
    EXPECT_EQ(images.transparentImage(), images.transparentImage());
  }
  DVAIntrinsicImages images(2);
  EXPECT_EQ(images.imageWithBase64EncodedString("not an image"), nullptr);
  // The close picture: a transparent corner, black inside the disc, white at the cross.
  auto close = images.closeButton();
  // Four bytes per pixel with alpha last. Rows are stepped by the rowstride because they may be
  // padded.
  auto alphaAt = [&](int x, int y) {
    return gdk_pixbuf_get_pixels(close->pixbuf())[y * gdk_pixbuf_get_rowstride(close->pixbuf()) + x * 4 + 3];
  };
  auto redAt = [&](int x, int y) {
    return gdk_pixbuf_get_pixels(close->pixbuf())[y * gdk_pixbuf_get_rowstride(close->pixbuf()) + x * 4];
  };
  EXPECT_EQ(alphaAt(0, 0), 0);
  // At density 2 the picture is 50 pixels wide, so 24 is next to the middle.
  EXPECT_EQ(redAt(24, 24), 255) << "the cross's centre";
  EXPECT_EQ(redAt(12, 24), 0) << "the disc";
}

}  // namespace
}  // namespace brimvale::ads
