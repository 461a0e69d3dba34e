// The record journal: what a launch recorded comes back in the next one when the process died
// (the client is dropped without any notification), once, whenever between two writes it died.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "BeaconTestSupport.h"
#include "analytics/tools/FileLayers.h"
#include "foundation/NotificationCenter.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Value;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

class JournalTest : public BeaconTest {
protected:
  JournalTest() { access = ""; }  // no network: records stay until the test looks

  void record(BeaconClient& c, const std::string& id) {
    c.event.eventJob(id, std::nullopt, 1, 0);
    c.dispatch.drain();
  }

  static std::vector<std::string> eventIds(const BeaconClient& c) {
    std::vector<std::string> ids;
    for (const auto& e : c.internal.events) ids.push_back(e->event_id.value_or("?"));
    return ids;
  }

  // A crash record file left by the launch `tag` (which crashed in `session`).
  fs::path crashFile(const std::string& tag, const std::string& session) {
    const fs::path file = tmp.path() / "caches" / (".beacon_crash." + tag + ".log");
    fs::create_directories(file.parent_path());
    writeAll(file, "BKCRASH 1\nkind\tsignal\nname\tSIGSEGV\nreason\tApplication received signal SIGSEGV\nsession\t" +
                       session + "\nversion\t1.0\nframe\t0x0000000000401000\nmain\tgame\t0x1\t0x2\tUUID\tx86_64\nend\n");
    return file;
  }

  // Another process, stopped while it holds `file` locked; ended with the returned child.
  static brimvale::testing::ChildProcess lockedElsewhere(const fs::path& file) {
    brimvale::testing::ChildProcess::Options options;
    options.argv = {"/bin/sh", "-c", "exec 9<>\"$0\" && flock -x 9 && kill -STOP $$", file.string()};
    brimvale::testing::ChildProcess holder(options);
    EXPECT_TRUE(brimvale::testing::waitFor([&] { return FileLock::heldElsewhere(file); }, std::chrono::seconds(30)));
    return holder;
  }

  static int errorsOf(const BeaconClient& c, const std::string& session) {
    int n = 0;
    for (const auto& e : c.internal.errors) n += e->session_id == session;
    return n;
  }
};

TEST_F(JournalTest, ADeadLaunchsRecordsSessionAndPagesComeBackOnce) {
  auto& c = started();
  std::string session = c.internal.sessionID();
  record(c, "a");
  c.event.logPageViewSeconds(std::string("menu"), 4);
  c.dispatch.drain();
  clock += 20;
  record(c, "b");

  // The process dies: nothing is saved. The next launch holds the records and the session, which
  // ended when the journal was last written.
  clock += 100;
  auto& next = started();
  EXPECT_EQ(eventIds(next), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(next.internal.terminates.size(), 1u);
  auto& died = next.internal.terminates[0];
  EXPECT_EQ(died->session_id, session);
  EXPECT_DOUBLE_EQ(died->duration, 20);
  EXPECT_DOUBLE_EQ(died->ts, clock - 100);
  ASSERT_EQ(died->pageViews.size(), 1u);
  EXPECT_EQ(died->pageViews[0], (std::pair<std::string, std::int64_t>{"menu", 4}));

  // Dying again at once brings each record back once more, not twice; the second launch's own
  // session joins them.
  auto& third = started();
  EXPECT_EQ(eventIds(third), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(third.internal.terminates.size(), 2u);
  EXPECT_EQ(third.internal.terminates[0]->session_id, session);
  EXPECT_DOUBLE_EQ(third.internal.terminates[1]->duration, 0);
}

TEST_F(JournalTest, RecordsMadeOutsideASessionSurvive) {
  auto& c = started();
  post(kBeaconWillResignActiveNotification);
  c.dispatch.drain();
  record(c, "late");
  ASSERT_EQ(c.internal.tmpContainer.size(), 1u);
  auto& next = started();
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"late"});
  EXPECT_EQ(next.internal.terminates.size(), 1u) << "the session ended before the record, from the cache file";
}

TEST_F(JournalTest, AnEnvelopeTakesTheRecordsOutOfTheJournal) {
  access = "WiFi";
  auto& c = started();
  record(c, "sent");
  ASSERT_TRUE(c.job.generateEnvelopeFile());
  EXPECT_FALSE(c.internal.hasJob());
  auto& next = started();
  EXPECT_TRUE(eventIds(next).empty());
}

// The process "dies" at a named step: the step throws, and the client is dropped without
// anything more being written.
struct Died {};
std::string gDieAt;
void dieAt(const char* step) {
  if (gDieAt == step) throw Died{};
}

// Wherever between two writes a launch dies while its records move to the cache file, or back,
// or into an envelope, the next launch holds each record once (or its envelope does).
TEST_F(JournalTest, DyingBetweenTwoWritesKeepsEachRecordOnce) {
  struct Case {
    const char* step;
    bool envelope;    // the records go into an envelope (else to the cache file and back)
    bool inEnvelope;  // where the next launch finds them: in a listed envelope, or in memory
  };
  const Case cases[] = {{"cache-written", false, false}, {"cache-committed", false, false}, {"cache-absorbed", false, false}, {"envelope-written", true, false}, {"envelope-committed", true, true}};
  BeaconJournal::setStepHook(dieAt);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    for (auto& f : store->envelopeFiles()) fs::remove(f);
    auto& c = started();
    while (!c.internal.terminates.empty() || !c.internal.events.empty()) c.internal.removeCacheData();
    record(c, "kept");
    gDieAt = k.step;
    EXPECT_THROW(
        {
          if (k.envelope) {
            c.job.generateEnvelopeFile();
          } else {
            c.internal.stopSession(5);
            c.internal.saveAndCleanCache();
            c.internal.loadCache();
          }
        },
        Died);
    gDieAt.clear();

    auto& next = started();
    next.internal.loadCache();
    auto ids = eventIds(next);
    if (k.inEnvelope) {
      EXPECT_TRUE(ids.empty());
      ASSERT_EQ(store->envelopeFiles().size(), 1u);
    } else {
      EXPECT_EQ(ids, std::vector<std::string>{"kept"});
      EXPECT_TRUE(store->envelopeFiles().empty());
    }
    EXPECT_FALSE(fs::exists(next.internal.cacheFilePath()));
    for (auto& entry : fs::recursive_directory_iterator(tmp.path()))
      EXPECT_FALSE(entry.path().string().ends_with(".held")) << entry.path();
  }
  BeaconJournal::setStepHook(nullptr);
}

// The previous version kept one journal for every process, its records as plain JSON, and named
// its epoch in the cache file: what it left is taken in once.
TEST_F(JournalTest, WhatThePreviousVersionLeftIsTakenInOnce) {
  auto& c = launch();
  const fs::path caches = c.env().cacheDirectory;
  fs::create_directories(caches);
  const fs::path legacy = caches / ".com.brimvale.test_beaconJournal";
  writeAll(legacy,
           "{\"epoch\":\"E1\"}\n"
           "{\"t\":1700000000,\"record\":{\"self.type\":\"event\",\"self.event_id\":\"old\",\"self.ts\":1700000000000}}\n"
           "{\"t\":1700000001,\"session\":\"OLD-SESSION\",\"begin\":1699999990}\n");
  c.session.beginWithAppKey("test-key", 1, "");
  fireScheduled();
  c.dispatch.drain();
  EXPECT_EQ(eventIds(c), std::vector<std::string>{"old"});
  ASSERT_EQ(c.internal.terminates.size(), 1u);
  EXPECT_EQ(c.internal.terminates[0]->session_id, "OLD-SESSION");
  EXPECT_FALSE(fs::exists(legacy));
  auto& next = started();
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"old"}) << "once more from the dead launch, not twice";
}

// Records with text that is not UTF-8, data, a date and numbers that are not finite come back
// as they were.
TEST_F(JournalTest, RecordsJsonHasNoWordsForComeBackAsTheyWere) {
  auto& c = started();
  const foundation::Dictionary values{
      {"text", Value(std::string("\xff\xfe not UTF-8"))},
      {"data", Value(foundation::Data{0, 1, 2, 255})},
      {"date", Value(foundation::Date(std::chrono::milliseconds(1700000000123)))},
      {"nan", Value(std::nan(""))},
      {"inf", Value(-HUGE_VAL)},
      {"$date", Value("a key that reads as a tag")},
      {std::string("\xc3"), Value("a key that is not UTF-8")}};
  c.event.gameEventAttributesDurations(std::string("odd"), values, 0);
  c.dispatch.drain();
  ASSERT_EQ(c.internal.kve.size(), 1u);
  const foundation::Dictionary recorded = c.internal.kve[0]->values;
  const auto* kept = &recorded;
  EXPECT_TRUE(kept->count("$date") && kept->count("date") && kept->count("nan")) << foundation::describe(Value(recorded));
  auto& next = started();
  ASSERT_EQ(next.internal.kve.size(), 1u);
  const auto* back = &next.internal.kve[0]->values;
  ASSERT_EQ(back->size(), kept->size()) << foundation::describe(Value(*back));
  for (const auto& [key, value] : *kept) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(back->count(key));
    const Value& got = back->at(key);
    if (auto d = value.get<double>(); d && std::isnan(*d)) {
      ASSERT_TRUE(got.get<double>());
      EXPECT_TRUE(std::isnan(*got.get<double>()));
    } else {
      EXPECT_EQ(got, value);
    }
  }
}

// A journal that cannot be written is said once and written whole again once it can: nothing
// recorded meanwhile is lost.
TEST_F(JournalTest, AFailedWriteIsRetriedWithTheRecordsKept) {
  auto& c = started();
  record(c, "before");
  // A folder in the journal's place: no whole rewrite can replace it.
  const fs::path file = c.internal.journalFilePath();
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  c.internal.removeSessions();
  record(c, "while-in-the-way");
  record(c, "again");
  int said = 0;
  for (const auto& line : console.lines()) said += line.find("could not write the record journal") != std::string::npos;
  EXPECT_EQ(said, 1);
  EXPECT_FALSE(c.internal.journal().healthy());
  fs::remove_all(file);
  record(c, "after");
  EXPECT_TRUE(c.internal.journal().healthy());
  auto& next = started();
  EXPECT_EQ(eventIds(next), (std::vector<std::string>{"before", "while-in-the-way", "again", "after"}));
}

// The first record of a launch opens its journal, whose first write already holds that record:
// it is not written a second time. Likewise a cache file that cannot be written keeps its records.
TEST_F(JournalTest, TheFirstRecordAndAnUnwritableCacheAreKeptOnce) {
  auto& c = launch();  // not started: the record waits outside a session
  record(c, "early");
  auto& next = started();
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"early"});

  // A folder where the cache file is first written: the save fails, says so, and keeps the
  // records.
  const fs::path held = next.internal.cacheFilePath().string() + "." + next.internal.journalName() + ".held";
  fs::create_directories(held / "in-the-way");
  next.internal.stopSession(5);
  next.internal.saveAndCleanCache();
  EXPECT_TRUE(consoleHas("could not write the record cache"));
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"early"});
  EXPECT_FALSE(fs::exists(next.internal.cacheFilePath()));
  fs::remove_all(held);
  auto& third = started();
  EXPECT_EQ(eventIds(third), std::vector<std::string>{"early"});
}

// A journal that cannot be made (a file where its folder goes) stops nothing: the records stay
// in memory, one console line says so, and the first write after the folder is usable again
// holds them all.
TEST_F(JournalTest, AJournalThatCannotBeOpenedKeepsTheRecordsUntilItCan) {
  auto& first = launch();
  const fs::path folder = first.internal.journalFolder();
  fs::create_directories(folder.parent_path());
  writeAll(folder, "in the way");
  auto& c = started();
  record(c, "a");
  record(c, "b");
  EXPECT_FALSE(c.internal.journal().isOpen());
  EXPECT_EQ(eventIds(c), (std::vector<std::string>{"a", "b"}));
  int said = 0;
  for (const auto& line : console.lines()) said += line.find("could not open the record journal") != std::string::npos;
  EXPECT_EQ(said, 1);
  fs::remove(folder);
  record(c, "c");
  EXPECT_TRUE(c.internal.journal().isOpen());
  EXPECT_TRUE(c.internal.journal().healthy());
  auto& next = started();
  EXPECT_EQ(eventIds(next), (std::vector<std::string>{"a", "b", "c"}));
}

// Another copy holds the transfer lock and does not let go (stopped): the launch waits a bounded
// while for it, starts without the cache file's records, and takes them in once the lock is free.
TEST_F(JournalTest, AMoveThatCannotGetTheTransferLockIsMadeLater) {
  auto& first = started();
  record(first, "cached");
  first.internal.stopSession(5);
  first.internal.saveAndCleanCache();
  ASSERT_TRUE(fs::exists(first.internal.cacheFilePath()));
  const fs::path lockFile = first.internal.journalFolder() / ".transfer.lock";
  int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  const auto before = std::chrono::steady_clock::now();
  auto& c = started();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  record(c, "new");
  EXPECT_EQ(eventIds(c), std::vector<std::string>{"new"});
  EXPECT_TRUE(fs::exists(c.internal.cacheFilePath()));
  ASSERT_FALSE(scheduled.empty()) << "a retry is due";
  ::close(other);
  fireScheduled();
  EXPECT_EQ(eventIds(c), (std::vector<std::string>{"new", "cached"}));
  EXPECT_FALSE(fs::exists(c.internal.cacheFilePath()));
  auto& next = started();
  EXPECT_EQ(eventIds(next), (std::vector<std::string>{"new", "cached"}));
}

// A rewrite that fails while a dead launch's journal is taken in keeps that journal locked by
// this process: taking in again (each move does) finds nothing new, and the first rewrite that
// works holds each record once.
TEST_F(JournalTest, AFailedRewriteWhileTakingInTakesNothingTwice) {
  auto& dead = started();
  record(dead, "a");
  const std::string deadSession = dead.internal.sessionID();
  static BeaconClient* blocking = nullptr;
  BeaconJournal::setStepHook([](const char* step) {
    if (!blocking || std::string(step) != "adopting") return;
    fs::create_directories(blocking->internal.journalFolder() / (blocking->internal.journalName() + ".journal") / "x");
  });
  auto& c = launch();
  blocking = &c;
  c.session.beginWithAppKey("test-key", 1, "");
  fireScheduled();
  c.dispatch.drain();
  blocking = nullptr;
  BeaconJournal::setStepHook(nullptr);
  EXPECT_FALSE(c.internal.journal().healthy());
  c.internal.loadCache();
  c.internal.loadCache();
  EXPECT_EQ(eventIds(c), std::vector<std::string>{"a"});
  fs::remove_all(c.internal.journalFilePath());
  record(c, "b");
  EXPECT_TRUE(c.internal.journal().healthy());
  EXPECT_EQ(eventIds(c), (std::vector<std::string>{"a", "b"}));
  int deadSessions = 0;
  for (const auto& t : c.internal.terminates) deadSessions += t->session_id == deadSession;
  EXPECT_EQ(deadSessions, 1);
  auto& next = started();
  EXPECT_EQ(eventIds(next), (std::vector<std::string>{"a", "b"}));
}

// A launch took a dead one's journal in and died before deleting it; the next adopter cannot
// take that journal itself (its lock is busy), takes only the launch that died, and still names
// the journal it had taken in: whoever finds that journal later takes none of its records again.
TEST_F(JournalTest, AnAdopterNamesWhatItsDeadPredecessorHadTakenIn) {
  record(started(), "a");
  const fs::path folder = client->internal.journalFolder();
  const std::string first = client->internal.journalName();
  gDieAt = "adopted";
  BeaconJournal::setStepHook(dieAt);
  EXPECT_THROW(started(), Died);  // took the first journal in, died before deleting it
  BeaconJournal::setStepHook(nullptr);
  gDieAt.clear();
  client.reset();
  ASSERT_TRUE(fs::exists(BeaconJournal::fileFor(folder, first)));

  int busy = ::open(BeaconJournal::lockFor(folder, first).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(eventIds(started()), std::vector<std::string>{"a"});
  ::close(busy);
  EXPECT_EQ(eventIds(started()), std::vector<std::string>{"a"}) << "once, not twice";
}

TEST_F(JournalTest, ALineCutShortEndsTheJournal) {
  auto& c = started();
  record(c, "whole");
  record(c, "cut");
  std::string text = readAll(c.internal.journalFilePath());
  ASSERT_EQ(text.back(), '\n');
  writeAll(c.internal.journalFilePath(), text.substr(0, text.size() - 5));
  auto& next = started();
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"whole"});
}

// Another copy stopped while it holds the transfer lock: a start and each retry round wait for
// it once at most (one attempt for all of the round's moves: taking in, the cache file, every
// crash record), and once the copy is gone the next round makes every move. Waits are counted
// through the file layer, so the test does not depend on the machine's speed.
TEST_F(JournalTest, AStoppedCopyHoldingTheTransferLockCostsEachRoundOneWaitAtMost) {
  auto& first = started();
  record(first, "cached");
  first.internal.stopSession(5);
  first.internal.saveAndCleanCache();
  record(first, "journaled");
  ASSERT_TRUE(fs::exists(first.internal.cacheFilePath()));
  const fs::path lockFile = first.internal.journalFolder() / ".transfer.lock";
  crashFile("gone-1", "crashed-1");
  crashFile("gone-2", "crashed-2");
  client.reset();  // the first launch dies

  auto stopped = lockedElsewhere(lockFile);

  CountedWaits waits;
  UsingFileLayer counted(waits);
  BeaconClient* c = nullptr;
  // Runs what the main loop would now: the blocks queued without a delay (and, with `later`, the
  // delayed ones, their time come), then those they queue without a delay.
  auto turns = [&](bool later) {
    for (bool first = true;; first = false) {
      std::vector<Scheduled> due, rest;
      for (auto& s : scheduled) (s.seconds == 0 || (later && first) ? due : rest).push_back(std::move(s));
      scheduled = std::move(rest);
      if (due.empty()) return;
      for (auto& s : due) s.block();
      c->dispatch.drain();
    }
  };
  std::chrono::steady_clock::duration longest{};
  auto round = [&](const std::function<void()>& run) {
    const auto before = waits.waited();
    run();
    longest = std::max(longest, waits.waited() - before);
  };
  round([&] {
    c = &launch();
    c->session.beginWithAppKey("test-key", 1, "");
    turns(false);
  });
  for (int retry = 0; retry < 3; ++retry) {
    ASSERT_FALSE(scheduled.empty()) << "a retry is due";
    round([&] { turns(true); });
  }
  EXPECT_GT(longest, std::chrono::steady_clock::duration::zero()) << "the lock was waited for";
  EXPECT_LE(longest, BeaconJournal::TransferLock::kWait);
  EXPECT_TRUE(eventIds(*c).empty());
  EXPECT_TRUE(c->internal.errors.empty());

  ::kill(stopped.pid(), SIGKILL);
  ASSERT_TRUE(stopped.wait(std::chrono::seconds(30)));
  fireScheduled();
  c->dispatch.drain();
  fireScheduled();
  auto ids = eventIds(*c);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"cached", "journaled"}));
  EXPECT_EQ(errorsOf(*c, "crashed-1"), 1);
  EXPECT_EQ(errorsOf(*c, "crashed-2"), 1);
  EXPECT_FALSE(fs::exists(c->internal.cacheFilePath()));
}

// A journal its dead taker had taken in, busy when this launch took that taker in, is not taken
// in again by this launch once it is free: its files just go.
TEST_F(JournalTest, AJournalFoundBusyIsNotTakenInAgainOnceFree) {
  record(started(), "a");
  const fs::path folder = client->internal.journalFolder();
  const std::string first = client->internal.journalName();
  gDieAt = "adopted";
  BeaconJournal::setStepHook(dieAt);
  EXPECT_THROW(started(), Died);  // took the first journal in, died before deleting it
  BeaconJournal::setStepHook(nullptr);
  gDieAt.clear();
  client.reset();

  FileLock busy;
  ASSERT_EQ(busy.take(BeaconJournal::lockFor(folder, first), false), FileLock::Result::Taken);
  auto& c = started();
  EXPECT_EQ(eventIds(c), std::vector<std::string>{"a"});
  busy.release();
  c.internal.loadCache();  // another round of taking in
  EXPECT_EQ(eventIds(c), std::vector<std::string>{"a"}) << "once, not twice";
  EXPECT_FALSE(fs::exists(BeaconJournal::fileFor(folder, first)));
  EXPECT_FALSE(fs::exists(BeaconJournal::lockFor(folder, first)));
}

// A crash another launch journaled before it died (its file still there): taking that launch in
// inside the crash's own recording fails to rewrite the journal; the crash is still recorded once,
// and its file goes with the first rewrite that works.
TEST_F(JournalTest, ACrashTakenInByAFailedRewriteIsRecordedOnce) {
  auto& c = started();
  const fs::path folder = c.internal.journalFolder();
  const fs::path file = crashFile("dead", "crashed");
  {
    auto error = std::make_shared<BKANError>(clock);
    error->session_id = "crashed";
    error->context = "journaled by the dead launch";
    BeaconJournal dead(folder, "dead");
    BeaconJournal::Contents state;
    state.entries.push_back({error, false, file.string()});
    ASSERT_TRUE(dead.restart(state, clock));
  }
  fs::remove(c.internal.journalFilePath());
  fs::create_directories(c.internal.journalFilePath() / "in-the-way");
  auto error = std::make_shared<BKANError>(clock);
  error->session_id = "crashed";
  c.internal.addError(error, file);
  EXPECT_FALSE(c.internal.journal().healthy());
  EXPECT_EQ(errorsOf(c, "crashed"), 1);
  EXPECT_TRUE(fs::exists(file)) << "kept until a rewrite holds its record";

  fs::remove_all(c.internal.journalFilePath());
  record(c, "b");
  EXPECT_TRUE(c.internal.journal().healthy());
  EXPECT_FALSE(fs::exists(file));
  c.internal.addError(error, file);
  EXPECT_EQ(errorsOf(c, "crashed"), 1);
  EXPECT_EQ(errorsOf(started(), "crashed"), 1);
}

// A running launch whose lock file was deleted (a cache cleaner) takes its lock afresh before it
// rewrites its journal, so another launch does not take that journal in; and a running launch's
// crash record file, which it holds locked, is left alone even with no journal lock of its own.
TEST_F(JournalTest, ARunningLaunchWithoutItsLockFileIsNotTakenForDead) {
  auto live = std::make_unique<BeaconClient>(environment());
  live->session.beginWithAppKey("test-key", 1, "");
  fireScheduled();
  live->dispatch.drain();
  record(*live, "live");
  const fs::path folder = live->internal.journalFolder();
  const std::string name = live->internal.journalName();
  ASSERT_TRUE(fs::remove(BeaconJournal::lockFor(folder, name)));
  live->internal.removeSessions();  // a rewrite
  EXPECT_TRUE(live->internal.journal().healthy());

  const fs::path running = tmp.path() / "caches" / ".beacon_crash.running.log";
  writeAll(running, "");
  auto handlers = lockedElsewhere(running);  // its crash handlers' hold

  auto& other = started();
  EXPECT_TRUE(eventIds(other).empty()) << "the running launch's records stay its own";
  EXPECT_TRUE(fs::exists(live->internal.journalFilePath()));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(other.internal.errors.empty());
  live.reset();
  ::kill(handlers.pid(), SIGKILL);
  ASSERT_TRUE(handlers.wait(std::chrono::seconds(30)));
  EXPECT_EQ(eventIds(started()), std::vector<std::string>{"live"});
  EXPECT_FALSE(fs::exists(running));
}

// A running launch whose lock file alone was deleted, before it writes again: another launch
// leaves its journal alone while it was written in the last two heartbeats, and the running one
// makes its lock again at its next heartbeat. A journal without a lock file that has been quiet
// for longer is a dead launch's.
TEST_F(JournalTest, AJournalWithoutItsLockFileIsTakenInOnlyOnceQuietForTwoHeartbeats) {
  auto env = environment();
  env.journalHeartbeat = 30;
  auto startedWithHeartbeats = [&]() -> BeaconClient& {
    client = std::make_unique<BeaconClient>(env);
    client->session.beginWithAppKey("test-key", 1, "");
    fireScheduled();
    client->dispatch.drain();
    return *client;
  };
  auto live = std::make_unique<BeaconClient>(env);
  live->session.beginWithAppKey("test-key", 1, "");
  fireScheduled();
  live->dispatch.drain();
  record(*live, "live");
  auto heartbeat = std::move(scheduled);  // the running launch's, due in 30 s
  scheduled.clear();
  const fs::path folder = live->internal.journalFolder();
  const std::string name = live->internal.journalName();
  const fs::path lock = BeaconJournal::lockFor(folder, name);
  ASSERT_TRUE(fs::remove(lock));

  clock += 59;
  EXPECT_TRUE(eventIds(startedWithHeartbeats()).empty()) << "the running launch's records stay its own";
  EXPECT_TRUE(fs::exists(live->internal.journalFilePath()));
  client.reset();
  for (auto& s : heartbeat) s.block();
  live->dispatch.drain();
  EXPECT_TRUE(FileLock::heldHere(lock)) << "the heartbeat made the lock again";
  EXPECT_TRUE(live->internal.journal().locksItsFile());

  // The running launch ends without a word, and its lock file goes too.
  live.reset();
  ASSERT_TRUE(fs::remove(lock));
  clock += 59;
  auto& next = startedWithHeartbeats();
  EXPECT_TRUE(eventIds(next).empty()) << "its last heartbeat was 59 s ago";
  clock += 2;
  next.internal.loadCache();  // another round of taking in
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"live"});
  EXPECT_FALSE(fs::exists(BeaconJournal::fileFor(folder, name)));
}

// Whoever takes in dead journals also removes what names without a journal left: lock files,
// rewrites cut short, held cache files and envelopes. A name whose lock is held keeps its files.
TEST_F(JournalTest, LeftoversOfNamesWithoutAJournalGo) {
  auto& first = started();
  const fs::path folder = first.internal.journalFolder();
  const fs::path cache = first.internal.cacheFilePath();
  client.reset();
  struct Case {
    const char* name;
    bool lock, locked, rewrite, held;
    bool stays;
  };
  const Case cases[] = {{"lock-only", true, false, false, false, false},
                        {"rewrite-cut-short", false, false, true, false, false},
                        {"held-files-only", false, false, false, true, false},
                        {"everything", true, false, true, true, false},
                        {"running", true, true, true, true, true}};
  std::vector<FileLock> holds;
  auto filesOf = [&](const std::string& name) {
    return std::vector<fs::path>{BeaconJournal::lockFor(folder, name),
                                 BeaconJournal::fileFor(folder, name).string() + ".new",
                                 cache.string() + "." + name + ".held",
                                 store->dir() / ("1000999_envelope.log." + name + ".held")};
  };
  for (const auto& k : cases) {
    const auto files = filesOf(k.name);
    if (k.lock) writeAll(files[0], "");
    if (k.rewrite) writeAll(files[1], "{}\n");
    if (k.held) {
      writeAll(files[2], "cache");
      writeAll(files[3], "envelope");
    }
    if (k.locked) {
      holds.emplace_back();
      ASSERT_EQ(holds.back().take(files[0], false), FileLock::Result::Taken);
    }
  }
  started();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& f : filesOf(k.name)) {
      const bool made = (f == filesOf(k.name)[0] && k.lock) || (f == filesOf(k.name)[1] && k.rewrite) ||
                        ((f == filesOf(k.name)[2] || f == filesOf(k.name)[3]) && k.held);
      EXPECT_EQ(fs::exists(f), made && k.stays) << f;
    }
  }
}

}  // namespace
}  // namespace brimvale::analytics::testing
