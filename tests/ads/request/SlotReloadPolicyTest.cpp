// The reload policy without a display: a fake timer maker stands in for the main loop, so each
// table row shows when the timer is armed, for how long, and what the trace says.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ads/request/DVASlotReloadPolicy.h"

namespace brimvale::ads {
namespace {

// Every timer made, in order; a test fires one by hand.
struct FakeTimers {
  struct Record {
    double seconds = 0;
    std::function<void()> fire;
    // Set both by invalidate() and by the handle's destructor, so cancelling a timer and merely
    // dropping it look the same to a test. Firing a record by hand leaves it false.
    bool invalidated = false;
  };
  // The records are shared with the timer handles, so a test can still read one after the policy
  // has dropped its handle.
  std::vector<std::shared_ptr<Record>> made;

  DVASlotTimerMaker maker() {
    // The returned function captures this, so the FakeTimers must stay in place for as long as the
    // policy can still ask for a timer.
    return [this](double seconds, std::function<void()> fire) -> std::unique_ptr<DVASlotTimer> {
      auto record = std::make_shared<Record>(Record{seconds, std::move(fire), false});
      made.push_back(record);
      struct Timer : DVASlotTimer {
        std::shared_ptr<Record> record;
        explicit Timer(std::shared_ptr<Record> r) : record(std::move(r)) {}
        ~Timer() override { record->invalidated = true; }
        void invalidate() override { record->invalidated = true; }
      };
      return std::make_unique<Timer>(record);
    };
  }
};

struct Fixture {
  // Member order matters: policy comes last because it is built from timers and from callbacks
  // into due and trace. Being destroyed first, it cannot call into members that are already gone.
  FakeTimers timers;
  int due = 0;
  std::vector<std::string> trace;
  DVASlotReloadPolicy policy{timers.maker(), [this] { ++due; },
                             [this](bool paused, const std::string& reason) {
                               // A pause is recorded with its reason, as in "refresh_paused
                               // app_inactive"; for a resumption the reason is left out.
                               trace.push_back(paused ? "refresh_paused " + reason : "refresh_resumed");
                             }};
};

TEST(SlotReloadPolicy, IntervalBelowOneSecondIsOffAndOthersAreBounded) {
  struct Case {
    double given, stored;
  };
  // NaN compares false with everything, so a plain "below 1" test would let it through. Its row
  // demands 0, like the other unusable values.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : std::vector<Case>{
           {0.5, 0}, {0.999, 0}, {-3, 0}, {nan, 0}, {1.0, 1.0}, {45, 45}, {86400, 86400}, {1e9, 86400}}) {
    Fixture f;
    EXPECT_EQ(f.policy.interval(), 60) << "the default before any ad sets one";
    f.policy.setInterval(c.given);
    // Too small switches reloading off and too large is cut to the cap: 0.999 becomes 0, 1.0 stays
    // 1.0, and 1e9 becomes 86400.
    EXPECT_EQ(f.policy.interval(), c.stored) << c.given;
  }
}

TEST(SlotReloadPolicy, ArmsOneTimerOnlyWhenAllowedAndOn) {
  struct Case {
    const char* name;
    double interval;
    bool allowed;
    bool armed;
  };
  for (const Case& c : std::vector<Case>{{"allowed and on", 30, true, true},
                                         {"not reloadable or never requested", 30, false, false},
                                         {"interval off", 0.5, true, false}}) {
    Fixture f;
    f.policy.setInterval(c.interval);
    f.policy.schedule(c.allowed);
    EXPECT_EQ(f.policy.isArmed(), c.armed) << c.name;
    // Counting the timers made also catches one that was created and dropped at once, which
    // isArmed() alone would not show.
    EXPECT_EQ(f.timers.made.size(), c.armed ? 1u : 0u) << c.name;
    if (c.armed) {
      EXPECT_EQ(f.timers.made[0]->seconds, c.interval) << c.name;
    }
    EXPECT_TRUE(f.trace.empty()) << c.name << ": nothing was held back";
  }
}

TEST(SlotReloadPolicy, SchedulingAgainReplacesTheTimerAndFiringDropsIt) {
  Fixture f;
  f.policy.setInterval(10);
  f.policy.schedule(true);
  f.policy.schedule(true);
  ASSERT_EQ(f.timers.made.size(), 2u);
  EXPECT_TRUE(f.timers.made[0]->invalidated) << "one timer at a time";
  EXPECT_FALSE(f.timers.made[1]->invalidated);
  // The record holds its own copy of the callback, so it can be called even though the policy lets
  // go of the timer during the call.
  f.timers.made[1]->fire();
  EXPECT_EQ(f.due, 1);
  EXPECT_FALSE(f.policy.isArmed()) << "a fired timer is gone before the reload runs";
  f.policy.schedule(false);
  EXPECT_FALSE(f.policy.isArmed());
}

TEST(SlotReloadPolicy, PausesWhileInactiveOrCoveredAndTracesEachChangeOnce) {
  Fixture f;
  f.policy.setInterval(10);
  f.policy.schedule(true);
  f.policy.appWillBecomeInactive();
  EXPECT_FALSE(f.policy.isArmed());
  EXPECT_TRUE(f.timers.made[0]->invalidated);
  f.policy.schedule(true);  // a response arriving while inactive
  EXPECT_FALSE(f.policy.isArmed());
  f.policy.appDidBecomeActive();
  f.policy.schedule(true);
  EXPECT_TRUE(f.policy.isArmed());
  // The pause cancelled an armed timer and then held back a second schedule, yet the trace has one
  // paused line and not two.
  EXPECT_EQ(f.trace, (std::vector<std::string>{"refresh_paused app_inactive", "refresh_resumed"}));

  // Full-screen ads nest: the timer runs again only after the last one has gone.
  f.trace.clear();
  f.policy.fullScreenAdWillPresent();
  f.policy.fullScreenAdWillPresent();
  // Two presentations less one dismissal leave one ad showing, so the schedule that follows must
  // be held back.
  f.policy.fullScreenAdDidDismiss();
  f.policy.schedule(true);
  EXPECT_FALSE(f.policy.isArmed()) << "one full-screen ad still covers the app";
  f.policy.fullScreenAdDidDismiss();
  // The surplus dismissal must not unbalance the count: the next schedule has to arm, with no
  // extra line in the trace.
  f.policy.fullScreenAdDidDismiss();  // one dismissal too many is ignored
  f.policy.schedule(true);
  EXPECT_TRUE(f.policy.isArmed());
  EXPECT_EQ(f.trace, (std::vector<std::string>{"refresh_paused full_screen_ad", "refresh_resumed"}));
}

TEST(SlotReloadPolicy, NothingArmedNothingPausedUntilARefreshIsHeldBack) {
  Fixture f;
  f.policy.setInterval(10);
  f.policy.appWillBecomeInactive();
  EXPECT_TRUE(f.trace.empty()) << "no refresh was due";
  // Going inactive with no timer armed wrote nothing; this schedule is the first refresh actually
  // held back, so the paused line appears only now.
  f.policy.schedule(true);
  EXPECT_EQ(f.trace, (std::vector<std::string>{"refresh_paused app_inactive"}));
  EXPECT_TRUE(f.policy.isPaused());
}

TEST(SlotReloadPolicy, ADueReloadWaitsWhileARequestIsUnderWay) {
  struct Case {
    const char* name;
    bool makingRequest, preempts, wantsReload;
    bool reloads;
    // The questions expected, in order. Preemption is asked about only while a request is under
    // way, and the reload only when nothing blocks it.
    std::vector<std::string> asked;
  };
  for (const Case& c : std::vector<Case>{
           {"idle, the owner wants it", false, false, true, true, {"reload"}},
           {"idle, the owner declines", false, false, false, false, {"reload"}},
           {"a request under way waits one more interval", true, false, true, false, {"preempt"}},
           {"a request under way the owner preempts", true, true, true, true, {"preempt", "reload"}},
           {"preempted but the owner declines", true, true, false, false, {"preempt", "reload"}}}) {
    std::vector<std::string> asked;
    // Each callback uses the comma operator to note that it was asked and then return the row's
    // answer, so both the result and the order of questions can be checked.
    bool reloads = DVASlotReloadPolicy::reloadsWhenDue(
        c.makingRequest, [&] { return asked.push_back("preempt"), c.preempts; },
        [&] { return asked.push_back("reload"), c.wantsReload; });
    EXPECT_EQ(reloads, c.reloads) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace brimvale::ads
