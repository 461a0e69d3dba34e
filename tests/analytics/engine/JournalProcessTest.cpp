// A program that records through the public calls dies without warning (SIGKILL, or SIGSEGV
// through the crash handler); its next run sends every record, and its session, exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"
#include "analytics/tools/PythonDecoder.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::analytics {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::ChildProcess;
using brimvale::testing::LoopbackHttpServer;
using brimvale::testing::readFile;
using brimvale::testing::waitFor;
using foundation::Array;
using foundation::Value;

// A reply the client takes: Response { resp_code = 1 }.
const std::string kTaken("\x08\x00\x01\x00\x00\x00\x01\x00", 8);

// The probe program in `mode`, its stdout in `output`; with `stop`, it kills itself at that
// journal step; with `label`, its event names end in "@label"; with `block`, its journal rewrites
// fail from that step until its first upload's envelope is written.
ChildProcess probe(const char* mode, const std::filesystem::path& output, const std::string& stop = {},
                   const std::string& label = {}, bool odd = false, const std::string& block = {}) {
  ChildProcess::Options options;
  options.argv = {BRIMVALE_JOURNAL_PROBE, mode};
  if (!label.empty()) options.argv.push_back(label);
  options.output = output;
  options.errors = output;  // the console lines too
  options.env["BRIMVALE_JOURNAL_PROBE_STOP"] = stop.empty() ? std::nullopt : std::optional<std::string>(stop);
  options.env["BRIMVALE_JOURNAL_PROBE_ODD"] = odd ? std::optional<std::string>("1") : std::nullopt;
  options.env["BRIMVALE_JOURNAL_PROBE_BLOCK"] = block.empty() ? std::nullopt : std::optional<std::string>(block);
  return ChildProcess(options);
}

std::optional<std::string> textAt(const Value& v, std::initializer_list<const char*> keys) {
  Value found = testing::at(v, keys);
  auto s = found.get<std::string>();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

struct Sent {
  std::map<std::string, int> events;  // "name" or "name level=... status=...": how often
  int sessions = 0;
  std::vector<std::string> errors;
  std::set<std::string> addresses;  // of the envelopes
};

Sent sentTo(const LoopbackHttpServer& collector, const std::filesystem::path& folder) {
  Sent sent;
  int n = 0;
  auto list = [](const Value& v, std::initializer_list<const char*> keys) {
    Value found = testing::at(v, keys);
    auto a = found.get<Array>();
    return a ? *a : Array{};
  };
  for (const auto& request : collector.requests()) {
    auto file = folder / ("upload-" + std::to_string(++n));
    std::ofstream(file, std::ios::binary) << request.body;
    std::string error;
    auto decoded = testing::decodeEnvelope(file, std::nullopt, error);
    EXPECT_TRUE(decoded) << error;
    if (!decoded) continue;
    if (auto address = textAt(*decoded, {"envelope", "address"})) sent.addresses.insert(*address);
    Value log = testing::at(*decoded, {"log"});
    sent.sessions += static_cast<int>(list(log, {"sessions"}).size());
    for (const auto& msg : list(log, {"instant_msgs"})) {
      for (const auto& e : list(msg, {"events"})) {
        std::string line = textAt(e, {"name"}).value_or("?");
        if (auto hero = textAt(e, {"properties", "hero", "string_value"})) line += " hero=" + *hero;
        ++sent.events[line];
      }
      for (const auto& e : list(msg, {"game_events"})) {
        std::string line = "game " + textAt(e, {"name"}).value_or("?");
        if (auto level = textAt(e, {"properties", "level", "string_value"})) line += " level=" + *level;
        if (auto status = textAt(e, {"properties", "status", "string_value"})) line += " status=" + *status;
        ++sent.events[line];
      }
      for (const auto& e : list(msg, {"errors"}))
        if (auto context = textAt(e, {"context"})) sent.errors.push_back(*context);
    }
  }
  return sent;
}

class JournalProcessTest : public ::testing::TestWithParam<int> {};

TEST_P(JournalProcessTest, RecordsOfARunThatDiesAreSentOnceByTheNext) {
  const int signal = GetParam();
  brimvale::testing::ScopedXdgHome home;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  brimvale::testing::ScopedEnv url("BRIMVALE_REPORT_URL", collector.baseURL());
  brimvale::testing::TempDir outputs("journal-probe");
  {
    const std::filesystem::path said = outputs.path() / "record.out";
    ChildProcess recorder = probe("record", said);
    ASSERT_TRUE(waitFor([&] { return readFile(said).find("recorded\n") != std::string::npos; }, 60s));
    ::kill(recorder.pid(), signal);
    auto status = recorder.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, -signal);
  }
  {
    ChildProcess sender = probe("send", outputs.path() / "send.out");
    auto status = sender.wait(90s);
    ASSERT_TRUE(status) << "the next run's upload ends";
    EXPECT_EQ(*status, 0);
  }
  Sent sent = sentTo(collector, home.root());
  const std::map<std::string, int> expected{{"opened", 1},
                                            {"tapped", 1},
                                            {"chose hero=knight", 1},
                                            {"game level level=cave status=0", 1},
                                            {"game level level=cave status=1", 1}};
  EXPECT_EQ(sent.events, expected);
  EXPECT_EQ(sent.sessions, 1) << "the session of the run that died";
  // The key the program started with, not the configured one.
  EXPECT_EQ(sent.addresses, std::set<std::string>{"journal-probe-key"});
  std::optional<std::string> identity;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root()))
    if (entry.path().filename() == "exchangeIdentity.json") {
      std::ifstream in(entry.path());
      identity = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  ASSERT_TRUE(identity);
  BKANJsonParser parser;
  auto json = parser.objectWithString(*identity);
  ASSERT_TRUE(json) << *identity;
  EXPECT_EQ(testing::at(*json, {"appkey"}), Value("journal-probe-key"));
  if (signal == SIGSEGV) {
    ASSERT_EQ(sent.errors.size(), 1u);
    EXPECT_EQ(sent.errors[0].rfind("Application received signal SIGSEGV", 0), 0u) << sent.errors[0];
  } else {
    EXPECT_TRUE(sent.errors.empty());
  }

  // A third run sends none of it again: only the second run's own session.
  std::size_t before = collector.requests().size();
  {
    ChildProcess sender = probe("send", outputs.path() / "again.out");
    ASSERT_TRUE(sender.wait(90s));
  }
  ASSERT_GT(collector.requests().size(), before);
  Sent again = sentTo(collector, home.root());
  EXPECT_EQ(again.events, expected);
  EXPECT_EQ(again.sessions, 2);
}

// ---- a kill at every step where records sit in two files ------------------------------------

// What every upload the collector received carried, read with the client's own model (the
// records below hold text that is not UTF-8, which the Python decoder refuses).
struct Uploaded {
  std::map<std::string, int> events;    // "name", or "game name" for game events: how often
  std::map<std::string, int> sessions;  // by identifier
  std::vector<std::string> errors;
  std::map<std::string, std::map<std::string, std::string>> oddProperties;  // of "odd..." game events
};

Uploaded uploadedTo(const LoopbackHttpServer& collector) {
  Uploaded seen;
  for (const auto& request : collector.requests()) {
    BKEnvelope envelope;
    EXPECT_NO_THROW(deserialize(request.body, envelope));
    if (!envelope.entity()) continue;
    const auto& entity = envelope.entity()->bytes;
    std::string log(static_cast<std::size_t>(envelope.length()), '\0');
    uLongf size = log.size();
    const int inflated = uncompress(reinterpret_cast<Bytef*>(log.data()), &size,
                                    reinterpret_cast<const Bytef*>(entity.data()), entity.size());
    EXPECT_EQ(inflated, Z_OK);
    if (inflated != Z_OK) continue;
    BKTUsageLogEntry entry;
    EXPECT_NO_THROW(deserialize(std::string_view(log.data(), size), entry));
    if (entry.sessions())
      for (const auto& session : *entry.sessions()) ++seen.sessions[session->id().value_or("?")];
    if (!entry.instant_msgs()) continue;
    for (const auto& msg : *entry.instant_msgs()) {
      if (msg->events())
        for (const auto& e : *msg->events()) ++seen.events[e->name().value_or("?")];
      if (msg->game_events())
        for (const auto& e : *msg->game_events()) {
          const std::string name = e->name().value_or("?");
          ++seen.events["game " + name];
          if (name.starts_with("odd") && e->properties())
            for (const auto& [key, value] : *e->properties())
              seen.oddProperties[name][key] = value->string_value()      ? *value->string_value()
                                              : value->long_valueIsSet() ? std::to_string(value->long_value())
                                                                         : "(none)";
        }
      if (msg->errors())
        for (const auto& e : *msg->errors()) seen.errors.push_back(e->context().value_or(""));
    }
  }
  return seen;
}

// Everything one recording run records, with its suffix.
std::map<std::string, int> recordedBy(const std::string& suffix, int times = 1) {
  return {{"opened" + suffix, times},
          {"tapped" + suffix, times},
          {"chose" + suffix, times},
          {"game level", 2 * times},  // the level's start and finish
          {"game odd" + suffix, times}};
}

void addTo(std::map<std::string, int>& into, const std::map<std::string, int>& more) {
  for (const auto& [name, n] : more) into[name] += n;
}

// What a run said when one of its claims fell back to none (a lock the file layer refused): the
// runs below take every lock they claim.
std::string fallbacks(const std::filesystem::path& output) {
  std::string said;
  std::istringstream lines(readFile(output));
  for (std::string line; std::getline(lines, line);)
    if (line.find("could not lock") != std::string::npos || line.find("could not open the record journal") != std::string::npos)
      said += line + "\n";
  return said;
}

struct KillCase {
  const char* name;
  const char* mode;            // the recording run's mode
  int recorderSignal;          // how the recording run ends when it does not stop at a step itself
  const char* recorderStop;    // a journal step the recording run dies at, or "" ("step:2": the second
                               // time; the first launch's envelope of its activation is the first)
  const char* nextStop;        // a journal step the next run dies at, or ""
  bool everything;             // all records reach the collector (else only those journaled first)
  bool crash;                  // a crash record is reported
  bool linkHeld = false;       // after the recording run died, its held envelope is also linked under
                               // its listed name (a release cut short between its two steps)
  const char* nextBlock = "";  // a journal step from which the next run's rewrites fail, until its
                               // upload's envelope is written
};

// Each case runs with the system's locks and with locks as a network file system keeps them.
class JournalKillTest : public ::testing::TestWithParam<std::tuple<KillCase, bool>> {};

TEST_P(JournalKillTest, EveryRecordIsSentOnceWhereverTheProcessDies) {
  const KillCase& k = std::get<0>(GetParam());
  brimvale::testing::ScopedEnv networkLocks("BRIMVALE_JOURNAL_PROBE_NETWORK_LOCKS",
                                            std::get<1>(GetParam()) ? std::optional<std::string>("1") : std::nullopt);
  brimvale::testing::ScopedXdgHome home;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  brimvale::testing::ScopedEnv url("BRIMVALE_REPORT_URL", collector.baseURL());
  brimvale::testing::TempDir outputs("journal-kill");
  const std::string marker = std::string(k.mode) == "save" ? "saved\n" : std::string(k.mode) == "envelope" ? "enveloped\n"
                                                                                                           : "recorded\n";
  {
    const auto said = outputs.path() / "record.out";
    ChildProcess recorder = probe(k.mode, said, k.recorderStop, {}, true);
    if (*k.recorderStop) {
      auto status = recorder.wait(90s);
      ASSERT_TRUE(status) << "the recording run reaches " << k.recorderStop;
      ASSERT_EQ(*status, -SIGKILL) << readFile(said);
      ASSERT_EQ(readFile(said).find(marker), std::string::npos) << "it died before it was done";
    } else {
      ASSERT_TRUE(waitFor([&] { return readFile(said).find(marker) != std::string::npos; }, 90s)) << readFile(said);
      ::kill(recorder.pid(), k.recorderSignal);
      auto status = recorder.wait(30s);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, -k.recorderSignal);
    }
  }
  if (k.linkHeld) {
    std::vector<std::filesystem::path> held;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root()))
      if (entry.path().filename().string().ends_with(".held")) held.push_back(entry.path());
    ASSERT_EQ(held.size(), 1u) << "the recording run died holding its envelope";
    const std::string name = held[0].filename().string();
    const auto listed = name.find("_envelope.log");
    ASSERT_NE(listed, std::string::npos) << name;
    std::filesystem::create_hard_link(held[0], held[0].parent_path() / name.substr(0, listed + std::strlen("_envelope.log")));
  }
  if (*k.nextBlock) {
    ChildProcess next = probe("send", outputs.path() / "blocked.out", {}, {}, false, k.nextBlock);
    ASSERT_EQ(next.wait(90s), std::optional<int>(0)) << readFile(outputs.path() / "blocked.out");
  }
  if (*k.nextStop) {
    ChildProcess next = probe("send", outputs.path() / "next.out", k.nextStop);
    auto status = next.wait(90s);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, -SIGKILL) << "the next run reaches " << k.nextStop;
  }
  for (int run = 0; run < 2; ++run) {
    // The second run finds nothing more of the recording run to send.
    ChildProcess sender = probe("send", outputs.path() / "send.out");
    auto status = sender.wait(90s);
    ASSERT_TRUE(status) << "the upload of the run after ends";
    EXPECT_EQ(*status, 0);
  }

  for (const char* out : {"record.out", "next.out", "send.out"}) EXPECT_EQ(fallbacks(outputs.path() / out), "") << out;
  Uploaded seen = uploadedTo(collector);
  std::map<std::string, int> expected;
  if (k.everything)
    expected = recordedBy("");
  else
    expected = {{"opened", 1}, {"tapped", 1}};  // journaled before the run died recording "chose"
  EXPECT_EQ(seen.events, expected);
  for (const auto& [id, n] : seen.sessions) EXPECT_EQ(n, 1) << "session " << id;
  EXPECT_FALSE(seen.sessions.empty());
  if (k.everything) {
    // What JSON has no words for came through: the text as it was, the date and the number
    // that is not finite as properties without a value a report can carry.
    const std::map<std::string, std::string> odd{{"bytes", "\xff\xfe\x80 not text"}, {"ratio", "(none)"}, {"when", "(none)"}};
    EXPECT_EQ(seen.oddProperties["odd"], odd);
  }
  if (k.crash) {
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0].rfind("Application received signal SIGSEGV", 0), 0u) << seen.errors[0];
  } else {
    EXPECT_TRUE(seen.errors.empty());
  }
  // Crash records are taken once and gone; nothing is left held back.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".beacon_crash.") && std::filesystem::file_size(entry.path()) > 0) << name;
    EXPECT_FALSE(name.ends_with(".held")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, JournalKillTest,
    ::testing::Combine(::testing::Values(
                           //       name                     mode        signal   recorder stop        next stop            all    crash
                           KillCase{"RecordNotYetJournaled", "record", SIGKILL, "record:3", "", false, false},
                           KillCase{"CacheWrittenNotCommitted", "save", SIGKILL, "cache-written", "", true, false},
                           KillCase{"CacheCommittedNotNamed", "save", SIGKILL, "cache-committed", "", true, false},
                           KillCase{"CacheTakenInNotDeleted", "save", SIGKILL, "cache-absorbed", "", true, false},
                           KillCase{"EnvelopeWrittenNotCommitted", "envelope", SIGKILL, "envelope-written:2", "", true, false},
                           KillCase{"EnvelopeCommittedNotListed", "envelope", SIGKILL, "envelope-committed:2", "", true, false},
                           KillCase{"NextRunEnvelopeCommitted", "record", SIGKILL, "", "envelope-committed", true, false},
                           KillCase{"NextRunTookTheJournalIn", "record", SIGKILL, "", "adopted", true, false},
                           KillCase{"NextRunTookTheCrashNotJournaled", "record", SIGSEGV, "", "crash-taken", true, true},
                           KillCase{"NextRunJournaledTheCrash", "record", SIGSEGV, "", "crash-journaled", true, true},
                           KillCase{"ReleaseLinkedNotUnlinked", "envelope", SIGKILL, "envelope-committed:2", "", true, false, true},
                           KillCase{"NextRunCannotRewriteWhileTakingIn", "record", SIGKILL, "", "", true, false, false, "adopting"},
                           KillCase{"NextRunCannotRewriteWhileTakingTheCrash", "record", SIGSEGV, "", "", true, true, false, "crash-taken"}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "OnNetworkLocks" : "");
    });

// Copies that run at once, with the system's locks and with locks as a network file system keeps
// them (where a lock dropped by closing a second descriptor lets the other copy in).
class JournalTwoProcessTest : public ::testing::TestWithParam<bool> {
protected:
  brimvale::testing::ScopedEnv networkLocks{"BRIMVALE_JOURNAL_PROBE_NETWORK_LOCKS",
                                            GetParam() ? std::optional<std::string>("1") : std::nullopt};
};

// Two copies at once, each with its own journal: both killed, the next run sends each one's
// records and session once.
TEST_P(JournalTwoProcessTest, TwoRunsAtOnceAreEachSentOnce) {
  brimvale::testing::ScopedXdgHome home;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  brimvale::testing::ScopedEnv url("BRIMVALE_REPORT_URL", collector.baseURL());
  brimvale::testing::TempDir outputs("journal-two");
  {
    ChildProcess a = probe("record", outputs.path() / "a.out", {}, "A", true);
    ChildProcess b = probe("record", outputs.path() / "b.out", {}, "B", true);
    for (const char* out : {"a.out", "b.out"})
      ASSERT_TRUE(waitFor([&] { return readFile(outputs.path() / out).find("recorded\n") != std::string::npos; }, 90s))
          << out;
    ::kill(a.pid(), SIGKILL);
    ::kill(b.pid(), SIGKILL);
    ASSERT_EQ(a.wait(30s), std::optional<int>(-SIGKILL));
    ASSERT_EQ(b.wait(30s), std::optional<int>(-SIGKILL));
  }
  for (int run = 0; run < 2; ++run) {
    ChildProcess sender = probe("send", outputs.path() / "send.out");
    ASSERT_EQ(sender.wait(90s), std::optional<int>(0));
  }
  for (const char* out : {"a.out", "b.out", "send.out"}) EXPECT_EQ(fallbacks(outputs.path() / out), "") << out;
  Uploaded seen = uploadedTo(collector);
  std::map<std::string, int> expected;
  addTo(expected, recordedBy("@A"));
  addTo(expected, recordedBy("@B"));
  EXPECT_EQ(seen.events, expected);
  for (const auto& [id, n] : seen.sessions) EXPECT_EQ(n, 1) << "session " << id;
  // The two killed runs' sessions and the first sender's (ended by the second).
  EXPECT_EQ(seen.sessions.size(), 3u);
}

// Envelopes left by two killed runs, uploaded by two copies started at once against a collector
// that answers slowly: each copy claims an envelope before it posts it, so each arrives once.
TEST_P(JournalTwoProcessTest, TwoCopiesUploadingAtOnceSendEachEnvelopeOnce) {
  brimvale::testing::ScopedXdgHome home;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 300ms});
  brimvale::testing::ScopedEnv url("BRIMVALE_REPORT_URL", collector.baseURL());
  brimvale::testing::TempDir outputs("journal-two-senders");
  for (const char* label : {"A", "B"}) {
    // Offline: each run's envelopes (its launch's and its records') stay on disk.
    brimvale::testing::ScopedEnv offline("BRIMVALE_REPORT_URL", std::nullopt);
    const auto said = outputs.path() / (std::string(label) + ".out");
    ChildProcess recorder = probe("envelope", said, {}, label);
    ASSERT_TRUE(waitFor([&] { return readFile(said).find("enveloped\n") != std::string::npos; }, 90s)) << readFile(said);
    ::kill(recorder.pid(), SIGKILL);
    ASSERT_EQ(recorder.wait(30s), std::optional<int>(-SIGKILL));
  }
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root()))
    left += entry.path().filename().string().ends_with("_envelope.log");
  ASSERT_GE(left, 2u) << "each killed run left its envelope";
  {
    ChildProcess one = probe("send", outputs.path() / "one.out");
    ChildProcess two = probe("send", outputs.path() / "two.out");
    ASSERT_EQ(one.wait(90s), std::optional<int>(0)) << readFile(outputs.path() / "one.out");
    ASSERT_EQ(two.wait(90s), std::optional<int>(0)) << readFile(outputs.path() / "two.out");
  }
  for (const char* out : {"A.out", "B.out", "one.out", "two.out"}) EXPECT_EQ(fallbacks(outputs.path() / out), "") << out;
  Uploaded seen = uploadedTo(collector);
  std::map<std::string, int> expected;
  addTo(expected, recordedBy("@A"));
  addTo(expected, recordedBy("@B"));
  expected.erase("game odd@A");
  expected.erase("game odd@B");
  EXPECT_EQ(seen.events, expected);
  for (const auto& [id, n] : seen.sessions) EXPECT_EQ(n, 1) << "session " << id;
}

INSTANTIATE_TEST_SUITE_P(Locks, JournalTwoProcessTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnNetworkLocks" : "OnSystemLocks"; });

INSTANTIATE_TEST_SUITE_P(Signals, JournalProcessTest, ::testing::Values(SIGKILL, SIGSEGV),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Segv"; });

}  // namespace
}  // namespace brimvale::analytics
