// The send decision: report policy x trigger x time since the last post x brake x background x
// network, the latency draws, and the limits on pending envelope files.
#include <fcntl.h>
#include <sys/stat.h>

#include "BeaconTestSupport.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Value;

// Checks when a client uploads, delays or does nothing. ready() brings a client to a known state
// after its launch upload, and decide() adds an event and asks for one decision. Results are read
// from the store's upload list, the scheduled callbacks and jobRunning(). An upload counts as
// running until the test calls the store's `finished` hook, and a delayed one waits for
// fireScheduled(); both block further decisions, so the order of these calls matters. The
// remaining tests cover the latency draws, the file limits and a failed write.
class SendDecisionTest : public BeaconTest {
protected:
  // A started client whose launch upload has finished, with `elapsed` seconds since the last
  // post (negative: never posted).
  BeaconClient& ready(std::uint32_t policy, double elapsed, std::uint32_t brake = 0) {
    // The signature is set before the start; the latency seed is later taken from its bytes 4 and
    // 5.
    store->sig.assign(32, 0x5a);
    auto& c = started(policy);
    // The launch upload has to be ended here, since a running job would refuse the decision under
    // test.
    if (store->lastHooks.finished) store->lastHooks.finished();
    // A launch envelope left on disk would be pending along with the files of the test.
    for (auto& f : store->envelopeFiles()) fs::remove(f);
    store->uploads.clear();
    defaults->set("bkActivateMsg", Value(std::int64_t{1}));
    if (elapsed < 0)
      defaults->remove("lastPostInterval");
    else
      defaults->set("lastPostInterval", Value(clock - elapsed));
    defaults->set("bkBrake", Value(std::to_string(brake)));
    return c;
  }
  // One recorded event, then the decision for `trigger`; true when an upload was started.
  bool decide(BeaconClient& c, int trigger) {
    // The event goes straight into the container, so no recording call asks for a decision of its
    // own. The result covers all uploads since the list was last cleared; clear it before calling
    // again after an upload.
    c.internal.events.push_back(std::make_shared<BKANEvent>(clock));
    c.job.preparePerformJob(trigger);
    return !store->uploads.empty();
  }
};

struct Case {
  const char* name;
  std::uint32_t policy;
  int trigger;
  double elapsed;  // seconds since the last post, -1: never
  std::uint32_t brake;
  bool background;
  bool network;
  bool backgroundTask;
  bool uploads;
};

// The rows sit on the limits. Policies 0 and 6 need more than their interval: 15 s and 90 s are
// refused, 16 s and 91 s pass. The brake waits are met exactly at the limit: 14399 s is refused,
// 14400 s passes.
TEST_F(SendDecisionTest, DecisionTable) {
  const Case cases[] = {
      {"policy 1 at session start", 1, 0, 100, 0, false, true, true, true},
      {"policy 1 on a new record", 1, 1, 100, 0, false, true, true, false},
      {"policy 1 without network", 1, 0, 100, 0, false, false, true, false},
      {"policy 0 right after a post", 0, 1, 15, 0, false, true, true, false},
      {"policy 0 after 15 s", 0, 1, 16, 0, false, true, true, true},
      {"policy 6 within the interval", 6, 1, 90, 0, false, true, true, false},
      {"policy 6 after the interval", 6, 1, 91, 0, false, true, true, true},
      {"policy 6 never posted", 6, 1, -1, 0, false, true, true, true},
      {"policy 8 foreground, 36 h", 8, 1, 129600, 0, false, true, true, false},
      {"policy 8 foreground, 3 h without background task", 8, 1, 10801, 0, false, true, false, true},
      {"policy 8 background with background task", 8, 1, 10, 0, true, true, true, true},
      {"policy 8 background without background task", 8, 1, 10, 0, true, true, false, false},
      {"brake 1 before 4 h", 1, 0, 14399, 1, false, true, true, false},
      {"brake 1 at 4 h", 1, 0, 14400, 1, false, true, true, true},
      {"brake 2 at 8 h", 1, 0, 28800, 2, false, true, true, true},
      {"brake 3 one second early", 1, 0, 86399, 3, false, true, true, false},
      {"brake 3 at 24 h", 1, 0, 86400, 3, false, true, true, true},
      {"brake 3 never posted", 1, 0, -1, 3, false, true, true, true},
      {"unknown brake level passes", 1, 0, 10, 7, false, true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = ready(k.policy, k.elapsed, k.brake);
    if (k.policy == 0) {
      // Policy 0 only holds in integrated-test mode.
      auto stamp = std::make_shared<BKTStamp>();
      // The map has to exist before the entry is added, because property() is dereferenced for it.
      stamp->setProperty(makeMap<BKTStampValue>());
      auto v = std::make_shared<BKTStampValue>();
      v->setValue(std::string("1"));
      (*stamp->property())["integrated_test"] = v;
      stamp->setVersion(1);
      c.thrift().updateStamp(*stamp);
      // Stops the test if the stamp did not take effect; the row would otherwise be judging some
      // other policy.
      ASSERT_EQ(c.app.reportPolicy(), 0u);
    }
    c.app.setBackgroundTaskEnabled(k.backgroundTask);
    access = k.network ? "WiFi" : "";
    if (k.background) {
      // Resigning ends the session; the decision then runs for the record with trigger 1.
      c.session.appInactivate(false);
    }
    // Ending the session already makes a record and asks for a decision, so decide() would add a
    // second one.
    if (k.background && k.policy == 8) {
      c.dispatch.drain();  // type 1: session end, decision with trigger 1
      EXPECT_EQ(!store->uploads.empty(), k.uploads);
    } else {
      EXPECT_EQ(decide(c, k.trigger), k.uploads);
    }
    // A refused decision must not leave the job marked as running, or later ones would be blocked.
    EXPECT_EQ(c.job.jobRunning(), k.uploads);
  }
}

TEST_F(SendDecisionTest, NoDecisionWhileAnUploadRunsOrTheApplicationIsQuitting) {
  auto& c = ready(1, 100);
  ASSERT_TRUE(decide(c, 0));
  // Cleared so that the next result shows new uploads only.
  store->uploads.clear();
  EXPECT_FALSE(decide(c, 0));  // the first upload is still running
  store->lastHooks.finished();
  EXPECT_FALSE(c.job.jobRunning());
  EXPECT_TRUE(decide(c, 0));
  store->lastHooks.finished();
  store->uploads.clear();
  // The argument true marks quitting; the table above passes false for merely going to the
  // background.
  c.session.appInactivate(true);
  EXPECT_FALSE(decide(c, 0));
}

TEST_F(SendDecisionTest, LateDevicesAreDelayedWithADrawnLatency) {
  // 20 days since the last post: the envelope is made now and the upload waits a drawn delay.
  auto& c = ready(1, 20 * 86400.0);
  // The result is false although an envelope is made, because its upload is still waiting.
  EXPECT_FALSE(decide(c, 0));
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_GE(scheduled[0].seconds, 0);
  EXPECT_LT(scheduled[0].seconds, 10);
  // ready() deletes the file of the launch envelope but not its entry in `entities`, hence two.
  EXPECT_EQ(store->entities.size(), 2u);  // launch envelope + this one
  EXPECT_TRUE(c.job.bLatencyJob());
  auto entry = store->lastEntry();
  // The delay is drawn, so either outcome is accepted and each has its own check.
  if (scheduled[0].seconds >= 1) {
    ASSERT_TRUE(entry.control_policy());
    EXPECT_EQ(entry.control_policy()->latent()->latency(), static_cast<I32>(scheduled[0].seconds));
    EXPECT_EQ(entry.control_policy()->latent()->interval(), 20 * 86400 * 1000LL);
  } else {
    EXPECT_FALSE(entry.control_policy());  // a zero delay is not reported
  }
  EXPECT_FALSE(decide(c, 0));  // blocked until the delayed upload fires
  fireScheduled();
  EXPECT_FALSE(c.job.bLatencyJob());
  EXPECT_EQ(store->uploads.size(), 1u);
}

// Two days are 172800 s, beyond the 36 hours but short of a delay. The entry gives latency 0 and
// an interval of 172800000 ms.
TEST_F(SendDecisionTest, DevicesSilentForMoreThan36HoursSendAtOnceAndSayHowLong) {
  auto& c = ready(1, 2 * 86400.0);
  EXPECT_TRUE(decide(c, 0));
  EXPECT_TRUE(scheduled.empty());
  auto entry = store->lastEntry();
  ASSERT_TRUE(entry.control_policy());
  EXPECT_EQ(entry.control_policy()->latent()->latency(), 0);
  EXPECT_EQ(entry.control_policy()->latent()->interval(), 2 * 86400 * 1000LL);
}

// A stamp of 48 hours delays from exactly 172800 s on, and one second less is sent at once. A
// setting of 47 is not adopted: 48 hours of silence would exceed it, yet nothing is delayed.
TEST_F(SendDecisionTest, LatentThresholdFromTheStamp) {
  const struct {
    const char* hours;
    double elapsed;
    bool delayed;
  } cases[] = {{"47", 172800, false}, {"48", 172800, true}, {"48", 172799, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.hours) + " h, elapsed " + std::to_string(k.elapsed));
    auto& c = ready(1, k.elapsed);
    auto stamp = std::make_shared<BKTStamp>();
    stamp->setProperty(makeMap<BKTStampValue>());
    auto v = std::make_shared<BKTStampValue>();
    v->setValue(std::string(k.hours));
    (*stamp->property())["latent_hours"] = v;
    c.thrift().updateStamp(*stamp);
    // ready() does not clear this list, so the delay from the 48-hour row would show up in the
    // next one.
    scheduled.clear();
    decide(c, 0);
    EXPECT_EQ(!scheduled.empty(), k.delayed);
  }
}

TEST_F(SendDecisionTest, LatencyDraws) {
  auto& c = ready(1, 100);
  // Seed: the middle two hex digits of signature bytes 4 and 5, with bit 7 set.
  store->sig[4] = 0x12;
  store->sig[5] = 0x34;
  // Bytes 0x12 and 0x34 read as 1234, whose middle digits are 23; with bit 7 set that is 0xa3, or
  // 163.
  ASSERT_EQ(c.job.latencySeed(), 0xa3u);

  // The first draw picks the path: 0 is the one in a thousand (1 from 1...1000).
  struct Draw {
    const char* name;
    std::vector<std::uint8_t> signature;
    std::optional<std::string> stampCap;  // the stamp's "latent"
    std::uint32_t sdkCap;                 // setLatency
    // Handed out from the front, one for each random number the calculation asks for.
    std::deque<std::uint32_t> draws;
    std::int32_t latency;
  };
  // A copy, because one row empties the store's signature and the rows after it need it back.
  const std::vector<std::uint8_t> sig = store->sig;
  // Draws are reduced to the range by remainder. A first draw of 2000 gives 0 in 1000 and takes
  // the rare path, where seed 163 allows 128 to 163: draw 5 gives 133 and draw 35 gives 163. On
  // the ordinary path 17 with a cap of 10 gives 7. For the cap of 5000, cut to 1800, the draw is
  // 7199, which leaves 1799. A cap of 0 takes no second draw.
  for (const auto& d : std::vector<Draw>{
           {"rare: from 128 up to the seed", sig, std::nullopt, 0, {0, 5}, 128 + 5},
           {"rare: the seed is the top", sig, std::nullopt, 0, {2000, 35}, 163},
           {"rare without a seed: ordinary draw", {}, std::nullopt, 0, {0, 17}, 7},
           {"ordinary: the client's cap of 10", sig, std::nullopt, 0, {1, 9}, 9},
           {"ordinary: the caller's cap", sig, std::nullopt, 60, {1, 59}, 59},
           {"stamp cap: 128 to 255 become 127", sig, "1800", 0, {1, 200}, 127},
           {"stamp cap: above 255 stays", sig, "1800", 0, {1, 300}, 300},
           {"stamp cap above 1800 is 1800", sig, "5000", 0, {1, 1799 + 1800 * 3}, 1799},
           {"stamp cap 0: no delay", sig, "0", 0, {1}, 0},
       }) {
    store->sig = d.signature;
    // Zero means no cap from the caller, so the client's own cap of 10 applies.
    c.job.setLatency_sdk(d.sdkCap);
    auto stamp = std::make_shared<BKTStamp>();
    stamp->setProperty(makeMap<BKTStampValue>());
    if (d.stampCap) {
      auto v = std::make_shared<BKTStampValue>();
      v->setValue(*d.stampCap);
      (*stamp->property())["latent"] = v;
    }
    // Applied even without "latent", so that the cap of an earlier row does not stay in force.
    c.thrift().updateStamp(*stamp);
    draws = d.draws;
    EXPECT_EQ(c.job.calculateLatency(), d.latency) << d.name;
    EXPECT_TRUE(draws.empty()) << d.name << ": every draw was taken";
  }
}

TEST_F(SendDecisionTest, EnvelopeFileLimits) {
  auto& c = ready(1, 100);
  auto make = [&](const std::string& name, std::size_t size, double ageSeconds) {
    auto path = store->dir() / (name + "_envelope.log");
    // The stream is a temporary, closed at the end of this statement. The content is therefore
    // written before the times are set; a later write would change them again.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(clock - ageSeconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  };
  // Sizes and ages lie on both sides of the limits: 262143 bytes are kept and 262144 refused, and
  // 1209600 s, which is 14 days, is kept while one second more is not.
  auto tooSmall = make("a", 10, 100);
  auto tooBig = make("b", 262144, 100);
  auto justBig = make("c", 262143, 100);
  auto tooOld = make("d", 100, 1209601);
  auto oldest = make("e", 100, 1209600);
  std::vector<fs::path> files{tooSmall, tooBig, justBig, tooOld, oldest, store->dir() / "missing_envelope.log"};
  // The list is changed in place: it comes back with the valid files only, oldest first, and a
  // path that does not exist is simply left out. Refused files are also deleted from disk.
  c.job.validateEnvelopeFiles(files);
  EXPECT_EQ(files, (std::vector<fs::path>{oldest, justBig}));
  EXPECT_FALSE(fs::exists(tooSmall));
  EXPECT_FALSE(fs::exists(tooBig));
  EXPECT_FALSE(fs::exists(tooOld));

  // With 12 valid files, the 2 oldest are deleted and the newest 10 go to the upload.
  for (auto& f : store->envelopeFiles()) fs::remove(f);
  std::vector<fs::path> made;
  // Age falls as i grows: f10 is 1000 s old and f21 is 989 s, so `made` runs from oldest to newest
  // and its first two are the ones to go.
  for (int i = 0; i < 12; ++i) made.push_back(make("f" + std::to_string(10 + i), 100, 1000 - i));
  c.job.beginPerformJob();
  ASSERT_EQ(store->uploads.size(), 1u);
  EXPECT_EQ(store->uploads[0], std::vector<fs::path>(made.begin() + 2, made.end()));
  EXPECT_FALSE(fs::exists(made[0]));
  EXPECT_FALSE(fs::exists(made[1]));
}

TEST_F(SendDecisionTest, FirstLaunchMakesAnEnvelopeEvenWithNothingRecorded) {
  store->sig.assign(32, 1);
  // started() is used directly because ready() would end the launch upload and mark the activation
  // message as done.
  auto& c = started(1);
  EXPECT_EQ(store->entities.size(), 1u);
  ASSERT_EQ(store->uploads.size(), 1u);
  EXPECT_TRUE(c.job.jobRunning());
  EXPECT_TRUE(store->lastEntry().activate_msg());
  EXPECT_TRUE(defaults->object("bkActivateMsg"));
}

TEST_F(SendDecisionTest, FailedEnvelopeKeepsTheRecords) {
  auto& c = ready(1, 100);
  // Set only after ready(), so the launch envelope was still written. The event has to survive the
  // failure for a later attempt, and the job must not count as running.
  store->failWrites = true;
  EXPECT_FALSE(decide(c, 0));
  EXPECT_EQ(c.internal.events.size(), 1u);
  EXPECT_FALSE(c.job.jobRunning());
}

}  // namespace
}  // namespace brimvale::analytics::testing
