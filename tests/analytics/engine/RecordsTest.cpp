// Checks of the recording calls and the records they make.
#include "BeaconTestSupport.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Drives the recording calls and checks which records they leave behind. The recording tests share
// one client through c(), queue calls on it, drain the dispatch queue and then read the containers
// in `internal`. Those containers keep what earlier calls in a test put there, so a test either
// clears them between cases or counts on from the previous total. The last test needs no client:
// it builds records directly and sends them through encode() and fromCoded().
class RecordsTest : public BeaconTest {
protected:
  RecordsTest() { access = ""; }
  // The client is started on first use, and later calls in the same test get the same one with its
  // containers as they stand.
  BeaconClient& c() {
    if (!client) started();
    return *client;
  }
  Dictionary attributes(int n, bool counter) {
    Dictionary d;
    // Numbering from 10 keeps the keys at equal length: n = 3 gives k10, k11 and k12. The counter
    // comes on top of n.
    for (int i = 0; i < n; ++i) d["k" + std::to_string(10 + i)] = Value("v");
    if (counter) d["__ct__"] = Value("3");
    return d;
  }
};

// The limit counts bytes, not characters: 125 + 3 bytes make 128 and pass, while 43 + 9 + 77 make
// 129 and fail although they are only 123 characters. Blank and absent identifiers are dropped
// without the length warning.
TEST_F(RecordsTest, EventIdentifiers) {
  const struct {
    std::optional<std::string> id;
    bool recorded;
    bool warned;
  } cases[] = {{std::string(128, 'e'), true, false},
               {std::string(125, 'e') + "\xe4\xbd\xa0", true, false},
               {std::string(129, 'e'), false, true},
               {std::string(43, 'e') + "\xe4\xbd\xa0\xe4\xbd\xa0\xe4\xbd\xa0" + std::string(77, 'e'), false, true},
               {std::string(""), false, false},
               {std::string(" \n\t"), false, false},
               {std::nullopt, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id ? std::to_string(k.id->size()) + " bytes" : "none");
    console.clear();
    c().internal.events.clear();
    c().event.eventJob(k.id, std::nullopt, 1, 0);
    // Recording is queued, so the containers may be read only after the drain.
    c().dispatch.drain();
    EXPECT_EQ(c().internal.events.size(), k.recorded ? 1u : 0u);
    EXPECT_EQ(consoleHas("max bytes length > 128"), k.warned);
  }
}

// Two hours are 7200000 ms and that value is already refused; 7199999 is the longest duration
// recorded.
TEST_F(RecordsTest, DurationsBelowTwoHours) {
  c().event.eventJob("ok", std::nullopt, 1, 7199999);
  c().event.eventJob("too-long", std::nullopt, 1, 7200000);
  c().dispatch.drain();
  ASSERT_EQ(c().internal.events.size(), 1u);
  EXPECT_EQ(*c().internal.events[0]->event_id, "ok");
  EXPECT_EQ(c().internal.events[0]->du, 7199999);
}

// At most ten ordinary attributes are kept, and `__ct__` does not use up a place: 11 others with
// it leave 11 entries, 11 without it leave 10. Game events have the same limit.
TEST_F(RecordsTest, AttributeAllowance) {
  const struct {
    int others;
    bool counter;
    bool game;
    std::size_t kept;
  } cases[] = {{11, true, false, 11}, {11, false, false, 10}, {10, false, false, 10}, {12, false, true, 10}, {3, true, false, 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.others) + (k.counter ? " + counter" : "") + (k.game ? " game" : ""));
    c().internal.kve.clear();
    if (k.game)
      c().event.gameEventAttributesDurations("g", attributes(k.others, k.counter), 0);
    else
      c().event.eventAttributesDurations("e", attributes(k.others, k.counter), 0);
    c().dispatch.drain();
    ASSERT_EQ(c().internal.kve.size(), 1u);
    const auto& values = c().internal.kve[0]->values;
    EXPECT_EQ(values.size(), k.kept);
    EXPECT_EQ(values.count("__ct__"), k.counter ? 1u : 0u);
    EXPECT_EQ(c().internal.kve[0]->type, k.game ? "kvg" : "kve");
  }
}

TEST_F(RecordsTest, AttributeEntries) {
  Dictionary mixed{{"name", Value("sword")},
                   {"price", Value(std::int64_t{12})},
                   {std::string(130, 'k'), Value(std::string(300, 'v'))}};
  c().event.eventAttributesDurations("shop", mixed, 250);
  c().dispatch.drain();
  ASSERT_EQ(c().internal.kve.size(), 1u);
  const auto& kve = *c().internal.kve[0];
  EXPECT_EQ(kve.du, 250);
  EXPECT_EQ(kve.values.size(), 2u);  // the number is dropped from a plain key-value event
  // Overlong text is cut, not dropped: the key goes from 130 to 128 characters and the value from
  // 300 to 256.
  EXPECT_EQ(kve.values.at(std::string(128, 'k')), Value(std::string(256, 'v')));
  EXPECT_TRUE(consoleHas("keys and values must be string ,key's max length 128"));

  c().event.gameEventAttributesDurations("level", mixed, 0);
  c().dispatch.drain();
  ASSERT_EQ(c().internal.kve.size(), 2u);
  EXPECT_EQ(c().internal.kve[1]->values.at("price"), Value(std::int64_t{12}));  // kept as a game event

  // One reserved key refuses the whole event, even with a valid entry beside it, so the total
  // stays at 2.
  for (const char* reserved : {"id", "ts", "du"}) {
    console.clear();
    c().event.eventAttributesDurations("bad", Dictionary{{reserved, Value("x")}, {"ok", Value("y")}}, 0);
    c().dispatch.drain();
    EXPECT_EQ(c().internal.kve.size(), 2u) << reserved;
    EXPECT_TRUE(consoleHas("是信标SDK保留字段")) << reserved;
  }
  c().event.eventAttributesDurations("empty", Dictionary{}, 0);
  // A blank primary key must not leave a start time behind either.
  c().event.beginEventPrimarykeyAttributes("timed", " ", Dictionary{{"a", Value("b")}});
  c().dispatch.drain();
  EXPECT_EQ(c().internal.kve.size(), 2u);
  EXPECT_TRUE(c().internal.kveBeginTimes.empty());
}

TEST_F(RecordsTest, PageViewChecks) {
  c().event.logPageViewSeconds("p", 0);
  c().event.logPageViewSeconds("", 5);
  c().event.beginLogPageView(" ");
  // Without the drain the checks below would pass simply because nothing had run yet.
  c().dispatch.drain();
  EXPECT_TRUE(c().internal.pageItems.empty());
  EXPECT_TRUE(c().internal.pageItemsHash.empty());
}

TEST_F(RecordsTest, ArchivedRecordsComeBackEqual) {
  auto event = std::make_shared<BKANEvent>(clock + 0.25);
  event->event_id = "e";
  event->label = "l";
  event->acc = 3;
  event->du = 40;
  event->session_id = "s";
  auto kve = BKANKve::initWithIdKeyValuesIsKVG(clock, "k", "pk", Dictionary{{"a", Value("b")}}, true);
  auto error = std::make_shared<BKANError>(clock);
  error->context = "c";
  auto ended = std::make_shared<BKANTerminate>(clock, 12.5);
  ended->pageViews = {{"menu", 3}};
  ended->latitude = 1.5;
  ended->longitude = 2.5;
  ended->gps_time = 77;
  for (const BKANRecord& r : std::vector<BKANRecord>{event, kve, error, ended}) {
    SCOPED_TRACE(r->type);
    // fromCoded() gets only the dictionary, so the concrete record type has to be recovered from
    // its contents. An unknown `self.type` gives an empty result, as checked after the loop.
    auto back = BKANBaseEvent::fromCoded(r->encode());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*r));
    EXPECT_EQ(back->encode(), r->encode());
    EXPECT_EQ(back->logText(), r->logText());
  }
  EXPECT_FALSE(BKANBaseEvent::fromCoded(Dictionary{{"self.type", Value("other")}}));
  EXPECT_EQ(event->logText(), "event: session_id=s, event=e, label=l, du=40");
}

}  // namespace
}  // namespace brimvale::analytics::testing
