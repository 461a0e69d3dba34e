// The event engine: sessions across the application's notifications, containers, the event
// limit, timed events, pages, profiles and the record cache across launches.
#include "BeaconTestSupport.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Dictionary;
using foundation::Value;

// The cases drive time by hand: `clock` moves only where a case moves it, so durations can be
// checked exactly. Work reaches the containers through the dispatch queue, so a case drains it
// before it looks at them.
class EngineTest : public BeaconTest {
protected:
  EngineTest() { access = ""; }  // no network: nothing leaves the containers but the cache

  // Queues one event and drains, so its effect on the containers is visible on return. Cases that
  // need an event still waiting in the queue call `eventJob` directly instead.
  void recordEvent(BeaconClient& c, const std::string& id) {
    c.event.eventJob(id, std::nullopt, 1, 0);
    c.dispatch.drain();
  }
};

TEST_F(EngineTest, SessionsFollowActivationResignationAndTermination) {
  auto& c = started();
  EXPECT_EQ(c.session.sessionStatus(), 1u);
  std::string first = c.internal.sessionID();
  recordEvent(c, "tap");
  ASSERT_EQ(c.internal.events.size(), 1u);
  EXPECT_EQ(c.internal.events[0]->session_id, first);

  // These 30 seconds become the duration of the first session, checked after the next activation.
  clock += 30;
  post(kBeaconWillResignActiveNotification);
  EXPECT_EQ(c.session.sessionStatus(), 2u);
  EXPECT_TRUE(c.session.appInBackGround());
  c.dispatch.drain();
  // The ended session and the event now live only in the cache file.
  EXPECT_FALSE(c.internal.hasJob());
  EXPECT_TRUE(fs::exists(c.internal.cacheFilePath()));

  // Time spent away belongs to no session: the ended one must still show 30 seconds, not 35.
  clock += 5;
  post(kBeaconDidBecomeActiveNotification);
  c.dispatch.drain();
  EXPECT_EQ(c.session.sessionStatus(), 1u);
  EXPECT_NE(c.internal.sessionID(), first);
  // Activation reads the cache file back into the containers and removes the file, so the same
  // records cannot be loaded twice.
  ASSERT_EQ(c.internal.terminates.size(), 1u);
  EXPECT_DOUBLE_EQ(c.internal.terminates[0]->duration, 30);
  EXPECT_EQ(c.internal.terminates[0]->session_id, first);
  EXPECT_EQ(c.internal.events.size(), 1u);
  EXPECT_FALSE(fs::exists(c.internal.cacheFilePath()));

  clock += 12;
  recordEvent(c, "late");
  c.event.eventJob("unhandled-yet", std::nullopt, 1, 0);  // still queued for the main thread
  post(kBeaconWillTerminateNotification);
  EXPECT_TRUE(c.session.appBeKilling());

  // Next launch: everything recorded before the exit is back.
  auto& next = started();
  // One is the 30-second session read back at the activation, the other the session that the
  // termination ended.
  EXPECT_EQ(next.internal.terminates.size(), 2u);
  std::vector<std::string> ids;
  for (auto& e : next.internal.events) ids.push_back(*e->event_id);
  // The order of recording survives two trips through the cache file. The last name shows that
  // termination handles what is still queued before it saves, since the case never drained after
  // it.
  EXPECT_EQ(ids, (std::vector<std::string>{"tap", "late", "unhandled-yet"}));
}

// Closing an application whose window has lost the focus: the resignation already ended the
// session and saved the records; quitting adds no second session and keeps what was saved.
TEST_F(EngineTest, QuittingAfterResigningEndsOneSessionAndKeepsTheSavedRecords) {
  auto& c = started();
  recordEvent(c, "tap");
  clock += 10;
  post(kBeaconWillResignActiveNotification);
  c.dispatch.drain();
  EXPECT_FALSE(c.internal.hasJob());
  // Recorded when the file already holds "tap" and the containers are empty. Termination must add
  // to the saved records; a plain overwrite would lose "tap".
  recordEvent(c, "while-away");
  post(kBeaconWillTerminateNotification);

  auto& next = started();
  ASSERT_EQ(next.internal.terminates.size(), 1u);
  // Measured up to the resignation.
  EXPECT_DOUBLE_EQ(next.internal.terminates[0]->duration, 10);
  std::vector<std::string> ids;
  for (auto& e : next.internal.events) ids.push_back(*e->event_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tap", "while-away"}));
}

TEST_F(EngineTest, LongSessionCountsAsOneHour) {
  auto& c = started();
  // 10,800 seconds without an end is over the limit and is cut to 3,600, whereas the 7,200 seconds
  // tried next are returned in full. The cut therefore starts somewhere beyond two hours, and a
  // session just short of it counts for more than one that passes it.
  clock += 3 * 3600;
  EXPECT_DOUBLE_EQ(c.session.endSessionTime(), 3600);
  clock = c.session.lastLaunchTime() + 7200;
  EXPECT_DOUBLE_EQ(c.session.endSessionTime(), 7200);
}

TEST_F(EngineTest, StartWithBlankKeyRegistersNothingAndANewKeyWarns) {
  auto& c = launch();
  // A key of nothing but white space counts as no key: no observers are registered and no start
  // work is scheduled.
  c.session.beginWithAppKey("  \n", 1, "");
  EXPECT_TRUE(consoleHas("appkey can not be found or not valid"));
  EXPECT_FALSE(c.session.observerRegistered());
  EXPECT_TRUE(scheduled.empty());

  c.session.beginWithAppKey("first", 1, "");
  c.session.beginWithAppKey("second", 6, "Store");
  EXPECT_TRUE(consoleHas("WARNING: Appkey is different from the past."));
  EXPECT_EQ(defaults->string("appkey"), "second");
  EXPECT_EQ(c.app.channel(), "Store");
  // One set of observers: one resignation ends one session.
  fireScheduled();
  c.dispatch.drain();
  ASSERT_EQ(c.session.sessionStatus(), 1u);
  post(kBeaconWillResignActiveNotification);
  c.dispatch.drain();
  // The resignation moved the ended session into the cache file, so it has to be loaded back
  // before it can be counted.
  c.internal.loadCache();
  EXPECT_EQ(c.internal.terminates.size(), 1u);
}

TEST_F(EngineTest, EventLimitPerEightHours) {
  auto& c = started();
  // Opens the eight-hour window now with 9,998 events already counted, so that the limit is two
  // records away.
  defaults->set("bkSeparatedTime", Value(clock));
  defaults->set("bkPeriodEvtCount", Value(std::int64_t{9998}));
  recordEvent(c, "a");  // 9,999 counted after this one
  EXPECT_EQ(c.internal.events.size(), 1u);
  // Events with attributes go to a container of their own but draw on the same count as plain
  // ones.
  c.event.eventAttributesDurations("kv", Dictionary{{"k", Value("v")}}, 0);
  c.dispatch.drain();
  EXPECT_EQ(c.internal.kve.size(), 1u);  // the 10,000th
  recordEvent(c, "refused");
  EXPECT_EQ(c.internal.events.size(), 1u);

  // Errors are neither counted nor refused.
  auto error = std::make_shared<BKANError>(clock);
  error->context = "boom";
  c.dispatch.sendEvent(error, Value(), BKEventType::Error);
  c.dispatch.drain();
  EXPECT_EQ(c.internal.errors.size(), 1u);

  // Eight hours are 28,800 seconds; one more puts the next event past the window.
  clock += 28801;
  recordEvent(c, "new-window");
  EXPECT_EQ(c.internal.events.size(), 2u);
  // The event that opens a new window is recorded but leaves the count at 0; the window's start
  // moves to the time of that event.
  EXPECT_EQ(defaults->integer("bkPeriodEvtCount"), 0);
  EXPECT_DOUBLE_EQ(defaults->doubleValue("bkSeparatedTime"), clock);
}

TEST_F(EngineTest, RecordsWhileInBackgroundWaitForTheNextSession) {
  auto& c = started();
  post(kBeaconWillResignActiveNotification);
  c.dispatch.drain();
  recordEvent(c, "background");
  // With no session running the event is held in `tmpContainer`; the next activation moves it into
  // `events`.
  EXPECT_TRUE(c.internal.events.empty());
  EXPECT_EQ(c.internal.tmpContainer.size(), 1u);
  post(kBeaconDidBecomeActiveNotification);
  c.dispatch.drain();
  ASSERT_EQ(c.internal.events.size(), 1u);
  EXPECT_EQ(*c.internal.events[0]->event_id, "background");
  EXPECT_TRUE(c.internal.tmpContainer.empty());
}

TEST_F(EngineTest, TimedEvents) {
  auto& c = started();
  // Two begins with the same name and label are both kept, at 0 and 2 seconds. The end at 5
  // seconds pairs with the later one: 5 - 2 = 3 seconds, stored as 3,000 milliseconds.
  c.event.beginEventLabel("level", "one");
  clock += 2;
  c.event.beginEventLabel("level", "one");
  clock += 3;
  c.event.endEventLabel("level", "one");
  c.dispatch.drain();
  ASSERT_EQ(c.internal.events.size(), 1u);
  EXPECT_EQ(c.internal.events[0]->du, 3000);  // the second begin, most recent first
  EXPECT_EQ(c.internal.eventBeginTimes.size(), 1u);

  // Since the first begin 2 + 3 + 7,195 = 7,200 seconds have passed. At that age its end records
  // no event, yet the begin is still removed, so it cannot pair with a later end.
  clock += 7200 - 5;  // the first begin is now 7,200 s old
  c.event.endEventLabel("level", "one");
  // An end without a begin is ignored.
  c.event.endEventLabel("never-begun", std::nullopt);
  c.dispatch.drain();
  EXPECT_EQ(c.internal.events.size(), 1u);
  EXPECT_TRUE(c.internal.eventBeginTimes.empty());

  // The attributes are given only at the begin; the end finds them by event name and primary key
  // and puts them in the record.
  c.event.beginEventPrimarykeyAttributes("shop", "item-1", Dictionary{{"item", Value("sword")}});
  clock += 1.5;
  c.event.endEventPrimarykey("shop", "item-1");
  c.dispatch.drain();
  ASSERT_EQ(c.internal.kve.size(), 1u);
  EXPECT_EQ(c.internal.kve[0]->du, 1500);
  EXPECT_EQ(c.internal.kve[0]->values, (Dictionary{{"item", Value("sword")}}));
}

TEST_F(EngineTest, PageViewsJoinTheEndedSession) {
  auto& c = started();
  c.event.beginLogPageView("menu");
  c.event.beginLogPageView("flash");
  c.dispatch.drain();
  clock += 0.5;
  c.event.endLogPageView("flash");
  c.dispatch.drain();
  clock += 4;
  c.event.endLogPageView("menu");
  c.event.logPageViewSeconds("shop", 9);
  c.event.logPageViewSeconds("zero", 0);
  c.dispatch.drain();
  EXPECT_TRUE(c.internal.pageItemsHash.empty());
  c.internal.stopSession(10);
  ASSERT_EQ(c.internal.terminates.size(), 1u);
  using Pages = std::vector<std::pair<std::string, std::int64_t>>;
  // "menu" was open for 0.5 + 4 = 4.5 seconds and is stored as 4 whole seconds. "flash", at half a
  // second, and "zero" are left out.
  EXPECT_EQ(c.internal.terminates[0]->pageViews, (Pages{{"menu", 4}, {"shop", 9}}));
  EXPECT_TRUE(c.internal.pageItems.empty());
}

TEST_F(EngineTest, SigningInSplitsTheSessionOnlyForAnotherUser) {
  // Undoes the fixture's missing network, and comes before the start because this case needs
  // uploads.
  access = "WiFi";
  store->sig.assign(32, 0x11);
  auto& c = started();
  store->lastHooks.finished();  // the launch upload is done
  std::string before = c.internal.sessionID();
  recordEvent(c, "before-sign-in");  // policy 1: recorded, not sent
  std::size_t envelopes = store->entities.size();

  c.session.profileSignInPUID("player-1");
  c.dispatch.drain();
  // Signing in ends the running session and uploads it in one envelope, with its event still under
  // the old session's identifier.
  EXPECT_EQ(store->entities.size(), envelopes + 1);
  EXPECT_NE(c.internal.sessionID(), before);
  auto entry = store->lastEntry();
  ASSERT_TRUE(entry.sessions());
  ASSERT_EQ(entry.sessions()->size(), 1u);
  EXPECT_EQ(entry.sessions()->at(0)->id(), before);
  ASSERT_TRUE(entry.instant_msgs() && entry.instant_msgs()->size() == 1);
  EXPECT_EQ(entry.instant_msgs()->at(0)->id(), before);
  EXPECT_FALSE(entry.active_user());  // stored after the split
  EXPECT_EQ(defaults->string("BKProfilePUID"), "player-1");
  EXPECT_EQ(defaults->string("BKProfileProvider"), "_adhoc");

  std::string after = c.internal.sessionID();
  // The same user again is no change, so the session goes on.
  c.session.profileSignInPUID("player-1");
  c.dispatch.drain();
  EXPECT_EQ(c.internal.sessionID(), after);

  // An identifier of 65 characters is refused and does not split the session.
  c.session.profileSignInPUID(std::string(65, 'x'));
  c.dispatch.drain();
  EXPECT_EQ(c.internal.sessionID(), after);

  // Signing off splits the session as well, and removes the stored user.
  c.session.profileSignOff();
  c.dispatch.drain();
  EXPECT_NE(c.internal.sessionID(), after);
  EXPECT_FALSE(defaults->object("BKProfilePUID"));
}

TEST_F(EngineTest, CacheSectionsAndErrorVersions) {
  auto& c = started();
  recordEvent(c, "kept");
  auto error = std::make_shared<BKANError>(clock);
  error->context = "before any version was noted";
  c.dispatch.sendEvent(error, Value(), BKEventType::Error);
  c.dispatch.drain();
  EXPECT_FALSE(defaults->object("BKAppVersion"));
  // Saving also notes the application's version, which loading later compares to decide whether
  // cached errors are kept.
  c.internal.saveAndCleanCache();
  EXPECT_EQ(defaults->string("BKAppVersion"), "7");

  // Errors recorded before the version was stored are kept.
  defaults->remove("BKAppVersion");
  launch();
  client->internal.loadCache();
  EXPECT_EQ(client->internal.errors.size(), 1u);
  EXPECT_EQ(client->internal.events.size(), 1u);

  // Errors of another version are dropped after an update; a tiny section is ignored.
  client->internal.saveAndCleanCache();
  defaults->set("BKAppVersion", Value("6"));
  auto file = foundation::parsePropertyList([&] {
    std::ifstream in(client->internal.cacheFilePath(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_TRUE(file);
  auto dict = *file->get<Dictionary>();
  // Has to be a reference: the change must land in `dict`, which is what gets written back.
  auto& body = *dict["body"].get<Dictionary>();
  body["kve"] = Value(foundation::Data(10, 0x42));
  ASSERT_TRUE(foundation::paths::writeFileAtomically(client->internal.cacheFilePath(),
                                                     *foundation::serializePropertyList(Value(dict))));
  launch();
  client->internal.loadCache();
  EXPECT_TRUE(client->internal.errors.empty());
  EXPECT_TRUE(client->internal.kve.empty());
  // Sections are judged one by one, so dropping the errors and the bad section leaves the events
  // intact.
  EXPECT_EQ(client->internal.events.size(), 1u);
  EXPECT_FALSE(fs::exists(client->internal.cacheFilePath()));
}

TEST_F(EngineTest, UnreadableCacheFileCountsAsEmptyAndIsRemoved) {
  // Only launched, not started, so that the damaged file is in place before the explicit load
  // reads it.
  auto& c = launch();
  fs::create_directories(c.internal.cacheFilePath().parent_path());
  std::ofstream(c.internal.cacheFilePath()) << "not a property list";
  c.internal.loadCache();
  EXPECT_FALSE(c.internal.hasJob());
  EXPECT_FALSE(fs::exists(c.internal.cacheFilePath()));
}

}  // namespace
}  // namespace brimvale::analytics::testing
