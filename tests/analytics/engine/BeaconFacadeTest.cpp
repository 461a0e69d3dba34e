// The Beacon facade's own rules, on a client of the test's own: the duration bounds of the two
// calls that have them, the latency cap, the settings it ignores when empty, and the counter it
// adds to a key-value event (also to one without attributes).
#include <climits>

#include "BeaconTestSupport.h"
#include "analytics/Beacon.h"
#include "analytics/BeaconFacade.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Puts the client of BeaconTest behind the static Beacon calls, so a test can call the facade and
// read what reached client->internal, client->job or client->app.
class BeaconFacadeTest : public BeaconTest {
protected:
  BeaconFacadeTest() {
    // The environment reads this member at each query, so setting it before started() covers the
    // launch too. The facade is pointed at the client only afterwards, because started() creates
    // it.
    access = "";  // nothing is sent while the test records
    started();
    setBeaconFacadeForTesting(client.get(), nullptr);
  }
  // This runs before the base destructor resets the client, so the facade never keeps a pointer to
  // a destroyed one.
  ~BeaconFacadeTest() override { setBeaconFacadeForTesting(nullptr, nullptr); }

  // What the facade's calls recorded since the last look.
  void settle() {
    // Timer blocks run first, since they may hand work to the client's queue, which is then
    // drained. A block scheduled while these run waits for the next call.
    fireScheduled();
    client->dispatch.drain();
  }
};

TEST_F(BeaconFacadeTest, DurationsOfLabelledAndKeyValueEventsAreKeptFromOneMsToJustUnderTwoHours) {
  const struct {
    // Two hours are 2 * 60 * 60 * 1000 = 7200000 ms, so 7199999 is the last duration accepted.
    // Values outside the range drop the event; they are not clamped.
    std::int32_t ms;
    bool recorded;
  } cases[] = {{INT_MIN, false}, {-1, false}, {0, false}, {1, true}, {7199999, true}, {7200000, false}, {INT_MAX, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.ms) + " ms");
    // Recorded events pile up across cases, so both lists are emptied for the counts below to
    // speak of this case alone.
    client->internal.events.clear();
    client->internal.kve.clear();
    Beacon::eventLabelDurations(std::string("timed"), std::string("level-1"), k.ms);
    Beacon::eventAttributesDurations(std::string("timed-kv"), Dictionary{{"mode", Value("hard")}}, k.ms);
    settle();
    ASSERT_EQ(client->internal.events.size(), k.recorded ? 1u : 0u);
    ASSERT_EQ(client->internal.kve.size(), k.recorded ? 1u : 0u);
    // A rejected duration leaves both lists empty, so there is no element 0 to look at.
    if (!k.recorded) continue;
    EXPECT_EQ(*client->internal.events[0]->label, "level-1");
    EXPECT_EQ(client->internal.events[0]->du, k.ms);
    EXPECT_EQ(client->internal.kve[0]->du, k.ms);
    EXPECT_EQ(client->internal.kve[0]->values.at("mode"), Value("hard"));
  }
}

TEST_F(BeaconFacadeTest, LatencyIsCappedAtHalfAnHour) {
  const struct {
    std::uint32_t given;
    std::uint32_t used;
  } cases[] = {{0, 0}, {30, 30}, {1800, 1800}, {1801, 1800}, {5000, 1800}, {UINT_MAX, 1800}};
  // Unlike a duration, a latency that is too large is cut to 30 * 60 = 1800 seconds instead of
  // being ignored, and zero is kept. UINT_MAX would show a conversion to a signed type. The result
  // is visible at once, without settle().
  for (const auto& k : cases) {
    Beacon::setLatency(k.given);
    EXPECT_EQ(client->job.latency_sdk(), k.used) << k.given;
  }
}

TEST_F(BeaconFacadeTest, EmptyVersionAndWrapperAreIgnored) {
  Beacon::setAppVersion("2.5");
  Beacon::setAppVersion("");
  EXPECT_EQ(client->app.appVersion(), "2.5");

  Beacon::setWrapperTypeWrapperVersion(std::string("unity"), std::string("1.2"));
  settle();
  // Absent, zero-length and blank-only text all count as empty, through the separate setters and
  // the combined one alike.
  for (const Beacon::Text& empty : {Beacon::Text(), Beacon::Text(""), Beacon::Text(" \t")}) {
    Beacon::setWrapperType(empty);
    Beacon::setWrapperVersion(empty);
    Beacon::setWrapperTypeWrapperVersion(empty, empty);
  }
  settle();
  EXPECT_EQ(client->internal.wrapperType, "unity");
  EXPECT_EQ(client->internal.wrapperVersion, "1.2");
  // Each half is judged by itself: the absent type leaves unity in place while the version moves
  // from 1.2 to 1.3.
  Beacon::setWrapperTypeWrapperVersion(std::nullopt, std::string("1.3"));  // one half alone
  settle();
  EXPECT_EQ(client->internal.wrapperType, "unity");
  EXPECT_EQ(client->internal.wrapperVersion, "1.3");
}

TEST_F(BeaconFacadeTest, ACounterIsAddedToTheAttributesEvenWhenThereAreNone) {
  // The counter is stored as decimal text under __ct__. Zero and negative counters are recorded
  // like others, and the facade's counter replaces a __ct__ the caller passed, so 99 gives way to
  // -2147483648.
  const struct {
    const char* name;
    Beacon::Attributes attributes;
    std::int32_t counter;
    Dictionary recorded;
  } cases[] = {
      {"no attributes", std::nullopt, 5, Dictionary{{"__ct__", Value("5")}}},
      {"an empty set", Dictionary{}, 0, Dictionary{{"__ct__", Value("0")}}},
      {"a negative counter beside an attribute", Dictionary{{"hero", Value("knight")}}, -2,
       Dictionary{{"hero", Value("knight")}, {"__ct__", Value("-2")}}},
      {"the caller's own counter is replaced", Dictionary{{"__ct__", Value("99")}}, INT_MIN,
       Dictionary{{"__ct__", Value("-2147483648")}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    client->internal.kve.clear();
    Beacon::eventAttributesCounter(std::string("picked"), k.attributes, k.counter);
    settle();
    ASSERT_EQ(client->internal.kve.size(), 1u);
    EXPECT_EQ(*client->internal.kve[0]->id, "picked");
    // Comparing the whole dictionary also shows that the caller's other attributes survive and
    // that nothing else is added.
    EXPECT_EQ(client->internal.kve[0]->values, k.recorded);
  }
  // Without a valid identifier nothing is recorded, counter or not.
  client->internal.kve.clear();
  // The counter alone would give this event an attribute, so the empty list shows that the missing
  // identifier is what stops it.
  Beacon::eventAttributesCounter(std::nullopt, std::nullopt, 1);
  settle();
  EXPECT_TRUE(client->internal.kve.empty());
}

}  // namespace
}  // namespace brimvale::analytics::testing
