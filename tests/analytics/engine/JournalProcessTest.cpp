// A program that records through the public calls dies without warning (SIGKILL, or SIGSEGV
// through the crash handler); its next run sends every record, and its session, exactly once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "analytics/tools/PythonDecoder.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::analytics {
namespace {

using namespace std::chrono_literals;
using foundation::Array;
using foundation::Value;
using brimvale::testing::ChildProcess;
using brimvale::testing::LoopbackHttpServer;
using brimvale::testing::readFile;
using brimvale::testing::waitFor;

// A reply the client takes: Response { resp_code = 1 }.
const std::string kTaken("\x08\x00\x01\x00\x00\x00\x01\x00", 8);

// The probe program in `mode`, its stdout in `output`.
ChildProcess probe(const char* mode, const std::filesystem::path& output) {
  ChildProcess::Options options;
  options.argv = {BRIMVALE_JOURNAL_PROBE, mode};
  options.output = output;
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

INSTANTIATE_TEST_SUITE_P(Signals, JournalProcessTest, ::testing::Values(SIGKILL, SIGSEGV),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Segv"; });

}  // namespace
}  // namespace brimvale::analytics
