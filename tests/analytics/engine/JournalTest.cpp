// The record journal: what a launch recorded comes back in the next one when the process died
// (the client is dropped without any notification), once, whenever between two writes it died.
#include <fstream>

#include "BeaconTestSupport.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Value;

void post(const char* name) { foundation::NotificationCenter::defaultCenter().post(name); }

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

// A death right after the cache file is written and before the journal is replaced: the file
// already holds the records; a death after the journal took in the file and before it is
// deleted: the journal holds them.
TEST_F(JournalTest, DyingBetweenTheCacheFileAndTheJournalKeepsEachRecordOnce) {
  auto& c = started();
  record(c, "saved");
  c.internal.stopSession(5);
  std::string beforeSave = readAll(c.internal.journalFilePath());
  c.internal.saveAndCleanCache();
  ASSERT_TRUE(fs::exists(c.internal.cacheFilePath()));
  writeAll(c.internal.journalFilePath(), beforeSave);

  auto& next = launch();
  std::string cache = readAll(next.internal.cacheFilePath());
  next.session.beginWithAppKey("test-key", 1, "");
  fireScheduled();
  next.dispatch.drain();
  EXPECT_EQ(eventIds(next), std::vector<std::string>{"saved"});
  EXPECT_EQ(next.internal.terminates.size(), 1u);
  EXPECT_FALSE(fs::exists(next.internal.cacheFilePath()));
  writeAll(next.internal.cacheFilePath(), cache);

  auto& third = started();
  EXPECT_EQ(eventIds(third), std::vector<std::string>{"saved"});
  EXPECT_EQ(third.internal.terminates.size(), 2u) << "the saved session and the second launch's";
  EXPECT_FALSE(fs::exists(third.internal.cacheFilePath()));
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

}  // namespace
}  // namespace brimvale::analytics::testing
