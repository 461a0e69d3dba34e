// Report assembly: the log entry built from the engine's containers, read back from the
// envelope entity.
#include <cmath>

#include "BeaconTestSupport.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Checks how records turn into a log entry. A test launches a client, puts records straight into
// the containers of `internal`, and calls report(), which makes one envelope and decodes the entry
// the store received. Record times are in seconds and entry times in milliseconds. Making a report
// empties the containers, so they have to be filled again before another report can carry records.
// The size test also calls the thrift object directly, to see each limit on its own.
class ReportTest : public BeaconTest {
protected:
  ReportTest() { access = ""; }

  std::shared_ptr<BKANEvent> event(const std::string& session, const std::string& id,
                                   std::optional<std::string> label = std::nullopt) {
    // The record takes the clock at this moment, so a test that changes the clock has to do so
    // first.
    auto e = std::make_shared<BKANEvent>(clock);
    e->session_id = session;
    e->event_id = id;
    e->label = std::move(label);
    e->acc = 1;
    return e;
  }
  std::shared_ptr<BKANKve> kv(const std::string& session, const std::string& id, Dictionary values, bool game) {
    auto k = BKANKve::initWithIdKeyValuesIsKVG(clock, id, std::nullopt, values, game);
    // The factory takes no session, so it is set afterwards; grouping in the report depends on it.
    k->session_id = session;
    return k;
  }
  // Builds one report through the envelope path and decodes it.
  BKTUsageLogEntry report(BeaconClient& c) {
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the store's last entry is still read.
    EXPECT_TRUE(c.job.generateEnvelopeFile());
    return store->lastEntry();
  }
};

TEST_F(ReportTest, InstantMessagesGroupEventsBySessionAndKeepErrorsApart) {
  auto& c = launch();
  // Event b of s2 stands between the two events of s1, so grouping has to gather a and c across it
  // while keeping their order.
  c.internal.events = {event("s1", "a", "x"), event("s2", "b"), event("s1", "c")};
  auto e1 = std::make_shared<BKANError>(clock);
  e1->session_id = "s1";
  e1->context = "first";
  auto e2 = std::make_shared<BKANError>(clock + 1);
  e2->session_id = "s1";
  e2->context = "second";
  c.internal.errors = {e1, e2};
  c.internal.kve = {kv("s2", "shop", {{"item", Value("sword")}}, false),
                    kv("s1", "level", {{"score", Value(std::int64_t{42})}, {"ratio", Value(NAN)}}, true)};

  auto entry = report(c);
  ASSERT_TRUE(entry.instant_msgs());
  const auto& msgs = *entry.instant_msgs();
  // s1 (events a, c, game event level), s2 (event b, kv shop), then one message per error.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0]->id(), "s1");
  ASSERT_EQ(msgs[0]->events()->size(), 2u);
  EXPECT_EQ(msgs[0]->events()->at(0)->name(), "a");
  // The event's identifier is also the property key and the label is its value: event a with label
  // x becomes a property "a" holding "x".
  EXPECT_EQ(msgs[0]->events()->at(0)->properties()->at("a")->string_value(), "x");
  EXPECT_EQ(msgs[0]->events()->at(1)->name(), "c");
  EXPECT_EQ(msgs[0]->events()->at(1)->properties()->at("c")->string_value(), "");  // no label
  EXPECT_EQ(msgs[0]->events()->at(1)->acc(), 1);
  // The clock is in seconds and the entry in milliseconds, cut to a whole number.
  EXPECT_EQ(msgs[0]->events()->at(1)->ts(), static_cast<I64>(clock * 1000));
  EXPECT_FALSE(msgs[0]->game_events());

  EXPECT_EQ(msgs[1]->id(), "s2");
  ASSERT_EQ(msgs[1]->events()->size(), 2u);
  EXPECT_EQ(msgs[1]->events()->at(1)->name(), "shop");
  EXPECT_EQ(msgs[1]->events()->at(1)->properties()->at("item")->string_value(), "sword");
  // The count is left unset for a key-value event, which differs from sending a zero; the plain
  // events above carry theirs.
  EXPECT_FALSE(msgs[1]->events()->at(1)->accIsSet());

  // Key-value events join the last message of their session, here the second error's.
  ASSERT_TRUE(msgs[3]->game_events());
  ASSERT_EQ(msgs[3]->game_events()->size(), 1u);
  const auto& props = *msgs[3]->game_events()->at(0)->properties();
  EXPECT_EQ(props.at("score")->long_value(), 42);
  EXPECT_TRUE(props.at("score")->long_valueIsSet());
  EXPECT_FALSE(props.at("ratio")->long_valueIsSet());  // NaN has no integer value
  EXPECT_FALSE(props.at("ratio")->string_value());

  // Errors are never merged, even within one session, so two more messages repeat the id s1 in the
  // order the errors were recorded.
  for (int i : {2, 3}) {
    EXPECT_EQ(msgs[i]->id(), "s1");
    ASSERT_EQ(msgs[i]->errors()->size(), 1u);
  }
  EXPECT_EQ(msgs[2]->errors()->at(0)->context(), "first");
  EXPECT_EQ(msgs[3]->errors()->at(0)->context(), "second");
  // The written records left the containers.
  EXPECT_FALSE(c.internal.hasJob());
}

TEST_F(ReportTest, SessionTimesPagesAndLocation) {
  clock = 1000;
  auto& c = launch();
  // The record holds its end and its length in seconds, and the start is worked out from them:
  // 1000 - 30 = 970 s, reported as 970000 ms. Page time is scaled too, 4 s to 4000, while gps_time
  // is in milliseconds already and passes unchanged.
  auto t = std::make_shared<BKANTerminate>(1000, 30);
  t->session_id = "s";
  t->pageViews = {{"menu", 4}};
  t->latitude = 31.2;
  t->longitude = 121.5;
  t->gps_time = 999000;
  c.internal.terminates = {t};
  auto entry = report(c);
  ASSERT_TRUE(entry.sessions() && entry.sessions()->size() == 1);
  const auto& s = *entry.sessions()->at(0);
  EXPECT_EQ(s.id(), "s");
  EXPECT_EQ(s.start_time(), 970000);
  EXPECT_EQ(s.end_time(), 1000000);
  EXPECT_EQ(s.duration(), 30000);
  ASSERT_TRUE(s.pages());
  EXPECT_EQ(s.pages()->at(0)->page_name(), "menu");
  EXPECT_EQ(s.pages()->at(0)->duration(), 4000);
  ASSERT_TRUE(s.locations());
  EXPECT_DOUBLE_EQ(s.locations()->at(0)->lat(), 31.2);
  EXPECT_EQ(s.locations()->at(0)->ts(), 999000);
  EXPECT_FALSE(s.trafficIsSet());
}

// Level 0 reports everything, and level 1 drops the instant messages but keeps the recorded
// session. Level 2 replaces the session with a placeholder, and level 3 reports none, though the
// session list itself is still present.
TEST_F(ReportTest, BrakeLevelsDecideWhatIsReported) {
  const struct {
    std::uint32_t brake;
    std::size_t sessions;
    bool instantMessages;
  } cases[] = {{0, 1, true}, {1, 1, false}, {2, 1, false}, {3, 0, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE("brake " + std::to_string(k.brake));
    auto& c = launch();
    // The level is stored as text, and only after the launch, so the report has to go by the value
    // found then.
    defaults->set("bkBrake", Value(std::to_string(k.brake)));
    c.internal.events = {event("s1", "a")};
    // A length of 500 s would be reported as 500000 ms, so it cannot be mistaken for the 60000 ms
    // of the placeholder.
    auto t = std::make_shared<BKANTerminate>(clock, 500);
    t->session_id = "s1";
    c.internal.terminates = {t};
    auto entry = report(c);
    ASSERT_TRUE(entry.sessions());
    EXPECT_EQ(entry.sessions()->size(), k.sessions);
    if (k.brake == 2) {
      EXPECT_EQ(entry.sessions()->at(0)->duration(), 60000);  // the placeholder session
      EXPECT_EQ(entry.sessions()->at(0)->id(), c.internal.sessionID());
    }
    // A missing list and an empty one both count as no messages.
    bool hasMessages = entry.instant_msgs() && !entry.instant_msgs()->empty();
    EXPECT_EQ(hasMessages, k.instantMessages);
    // Records held back by the brake are removed as well; they do not wait for a later report.
    EXPECT_FALSE(c.internal.hasJob());
  }
}

TEST_F(ReportTest, ActivationMessageGoesIntoTheFirstEnvelopeOnly) {
  auto& c = launch();
  auto first = report(c);
  ASSERT_TRUE(first.activate_msg());
  EXPECT_EQ(first.activate_msg()->ts(), static_cast<I64>(clock * 1000));
  EXPECT_FALSE(report(c).activate_msg());
  launch();
  // The second launch may have replaced the client, so the report goes through `client` and not
  // through the earlier reference. The message stays away after a relaunch too.
  EXPECT_FALSE(report(*client).activate_msg());
}

TEST_F(ReportTest, FactsStatsUserAndGroups) {
  // The stored values are in place before the launch, and the reports below read them back through
  // the entry.
  defaults->set("bkSuccessfulRequests", Value(std::int64_t{3}));
  defaults->set("bkFailedRequests", Value(std::int64_t{2}));
  defaults->set("bkLastRequestSpentMS", Value(std::int64_t{120}));
  defaults->set("BKProfilePUID", Value("p1"));
  defaults->set("BKProfileProvider", Value("_adhoc"));
  defaults->set("bkExperimentGroupInfo", Value(Dictionary{{"RPT", Value(std::int64_t{2})}}));
  access = "WiFi";
  auto& c = launch();
  c.session.beginWithAppKey("key-1", 1, "");
  auto entry = report(c);
  EXPECT_EQ(entry.client_stats()->successful_requests(), 3);
  EXPECT_EQ(entry.client_stats()->failed_requests(), 2);
  EXPECT_EQ(entry.client_stats()->last_request_spent_ms(), 120);
  EXPECT_EQ(entry.app_info()->key(), "key-1");
  EXPECT_EQ(entry.app_info()->version(), "7");
  EXPECT_EQ(entry.app_info()->sdk_version(), "2.1.0.0");
  EXPECT_EQ(entry.app_info()->channel(), "App Store");
  EXPECT_EQ(entry.device_info()->device_id(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(entry.device_info()->resolution()->height(), 1080);
  EXPECT_EQ(entry.misc_info()->access_type(), 2);
  EXPECT_EQ(entry.misc_info()->time_zone(), 8);
  EXPECT_EQ(entry.active_user()->puid(), "p1");
  EXPECT_EQ(entry.group_info()->at("RPT"), 2);
  ASSERT_TRUE(entry.id_ledger());
  EXPECT_EQ(entry.id_ledger()->snapshots()->size(), 3u);  // mc, idfv, oid; no idfa here

  // Both reports come from one client, so these values must be read anew for each report. Once
  // removed, the fields are left unset instead of being sent empty.
  defaults->remove("BKProfilePUID");
  defaults->remove("bkExperimentGroupInfo");
  auto next = report(c);
  EXPECT_FALSE(next.active_userIsSet());
  EXPECT_FALSE(next.group_infoIsSet());
}

TEST_F(ReportTest, OversizedReportsAreDroppedWithTheirRecords) {
  auto& c = launch();
  auto huge = std::make_shared<BKANError>(clock);
  huge->session_id = "s";
  // 4194304 bytes are 4 MB of a single letter. Such text deflates to very little, so it is the raw
  // size that stops this report. Its record is removed all the same, or it would block each later
  // report.
  huge->context = std::string(4194304, 'a');
  c.internal.errors = {huge};
  EXPECT_FALSE(c.thrift().toData());
  EXPECT_FALSE(c.internal.hasJob());

  // Incompressible text of 300 KB passes the raw limit but not the deflated one.
  std::string noise;
  // The fixed seed gives the same text on each run.
  std::mt19937 r(7);
  // The 90 possible characters carry about 6.5 bits each, so deflating cannot bring 300000 of them
  // much below 243000 bytes.
  for (int i = 0; i < 300000; ++i) noise.push_back(static_cast<char>('!' + r() % 90));
  auto big = std::make_shared<BKANError>(clock);
  big->session_id = "s";
  big->context = noise;
  c.internal.errors = {big};
  EXPECT_FALSE(c.thrift().entityData());
  EXPECT_FALSE(c.internal.hasJob());

  // Making an envelope of it writes none, but the store still counts the attempt (serial number
  // and identity file).
  c.internal.errors = {big};
  // The errors were filled again because the previous call removed them. The count is taken here
  // so that the difference belongs to the next call alone.
  int attempts = store->attempts;
  EXPECT_FALSE(c.job.generateEnvelopeFile());
  EXPECT_EQ(store->attempts, attempts + 1);
  EXPECT_TRUE(store->entities.empty());
  EXPECT_FALSE(c.internal.hasJob());
}

}  // namespace
}  // namespace brimvale::analytics::testing
