// The real app reports its usage: uploads reach a loopback collector, what a run leaves on disk
// (ended sessions, unsent envelopes, a crash record) is sent by the next run, and a collector
// that fails keeps nothing from being retried later.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "analytics/tools/PythonDecoder.h"
#include "e2e/E2ETest.h"
#include "foundation/UserDefaults.h"
#include "support/LoopbackHttpServer.h"

namespace brimvale::e2e {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;
using foundation::Value;

// A reply the client takes: Response { resp_code = 1 }.
const std::string kTaken("\x08\x00\x01\x00\x00\x00\x01\x00", 8);

void seedPort(const AppHome& home, int port) {
  foundation::UserDefaults defaults(home.defaultsFile(kFixtureId));
  defaults.set("port", Value(port));
  ASSERT_TRUE(defaults.synchronize());
}

fs::path clientFolder(const AppHome& home) { return home.cache() / "brimvale" / kFixtureId; }

std::vector<fs::path> envelopes(const AppHome& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(clientFolder(home) / ".beacon", ec))
    if (e.path().filename().string().ends_with("_envelope.log")) out.push_back(e.path());
  return out;
}

// The log entry of an uploaded envelope, decoded by Python's Thrift library.
Value decodedLog(const AppHome& home, const std::string& body) {
  static int n = 0;
  fs::path file = home.root() / ("upload-" + std::to_string(++n) + ".bin");
  std::ofstream(file, std::ios::binary) << body;
  std::string error;
  auto decoded = analytics::testing::decodeEnvelope(file, std::nullopt, error);
  EXPECT_TRUE(decoded) << error;
  if (!decoded) return {};
  EXPECT_EQ(analytics::testing::at(*decoded, {"checks", "checksum_ok"}), Value(true));
  return analytics::testing::at(*decoded, {"log"});
}

// A list inside a decoded value (empty when missing).
foundation::Array list(const Value& v, std::initializer_list<const char*> keys) {
  Value found = analytics::testing::at(v, keys);
  auto a = found.get<foundation::Array>();
  return a ? *a : foundation::Array{};
}

std::optional<std::string> text(const Value& v, std::initializer_list<const char*> keys) {
  Value found = analytics::testing::at(v, keys);
  auto s = found.get<std::string>();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The decoded logs of every upload so far.
std::vector<Value> uploads(const AppHome& home, const LoopbackHttpServer& collector) {
  std::vector<Value> logs;
  for (const auto& r : collector.requests()) {
    EXPECT_EQ(r.path, "/usage_upload");
    EXPECT_EQ(r.headers.count("x-beacon-sdk"), 1u);
    logs.push_back(decodedLog(home, r.body));
  }
  return logs;
}

bool pageLoaded(const AppHome& home) {
  for (const auto& e : home.events())
    if (e["event"] == "message" && e["name"] == "loaded") return true;
  return false;
}

TEST(BeaconE2E, TheEndedSessionOfARunIsSentByTheNextLaunch) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  AppHome home(kFixture);
  std::map<std::string, std::string> env{{"BRIMVALE_REPORT_URL", collector.baseURL()}};

  {
    // The port is taken: the app's alert button ends it through the normal termination.
    int port = freePortInRange();
    PortHolder taken(port);
    seedPort(home, port);
    env["BRIMVALE_ALERT_CHOICE"] = "好";
    AppProcess app(kBinary, home, env);
    ASSERT_TRUE(app.wait(90s)) << "the alert's button ends the app";
  }
  EXPECT_TRUE(fs::exists(clientFolder(home) / (std::string(".") + kFixtureId + "_beaconCache.plist")))
      << "the ended session is kept for the next launch";

  env.erase("BRIMVALE_ALERT_CHOICE");
  seedPort(home, freePortInRange());
  AppProcess app(kBinary, home, env);
  auto sentSession = [&] {
    for (const auto& log : uploads(home, collector))
      if (!list(log, {"sessions"}).empty()) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(sentSession, 90s)) << collector.requests().size() << " uploads";
  int activations = 0;
  for (const auto& log : uploads(home, collector)) {
    activations += !analytics::testing::at(log, {"activate_msg"}).isNull();
    auto sessions = list(log, {"sessions"});
    if (!sessions.empty()) {
      ASSERT_EQ(sessions.size(), 1u);
      Value duration = analytics::testing::at(sessions[0], {"duration"});
      ASSERT_TRUE(duration.get<std::int64_t>());
      EXPECT_GE(*duration.get<std::int64_t>(), 0);
      EXPECT_LT(*duration.get<std::int64_t>(), 90000);
      EXPECT_TRUE(text(sessions[0], {"id"}));
      EXPECT_TRUE(text(log, {"app_info", "key"}));
    }
  }
  EXPECT_EQ(activations, 1) << "the first launch's activation goes out exactly once";
  EXPECT_TRUE(waitFor([&] { return envelopes(home).empty(); }, 30s)) << "taken envelopes are deleted";
}

TEST(BeaconE2E, EnvelopesOfAKilledRunAreSentByTheNextRunAndKeptWhileTheCollectorFails) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  {
    // The upload hangs; the run is killed before it is answered.
    LoopbackHttpServer stalled({200, "application/thrift", kTaken, 60s});
    seedPort(home, freePortInRange());
    AppProcess app(kBinary, home, {{"BRIMVALE_REPORT_URL", stalled.baseURL()}});
    ASSERT_TRUE(waitFor([&] { return !stalled.requests().empty(); }, 90s));
    ::kill(-app.pid(), SIGKILL);
    app.wait(10s);
  }
  auto left = envelopes(home);
  ASSERT_FALSE(left.empty()) << "the unsent envelope stays on disk";

  {
    LoopbackHttpServer failing({500, "application/thrift", kTaken, 0ms});
    seedPort(home, freePortInRange());
    AppProcess app(kBinary, home, {{"BRIMVALE_REPORT_URL", failing.baseURL()}});
    ASSERT_TRUE(waitFor([&] { return !failing.requests().empty(); }, 90s));
    ASSERT_TRUE(waitFor([&] { return pageLoaded(home); }, 90s));
    for (const auto& f : left) EXPECT_TRUE(fs::exists(f)) << f << " is kept after a 500";
  }

  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  seedPort(home, freePortInRange());
  AppProcess app(kBinary, home, {{"BRIMVALE_REPORT_URL", collector.baseURL()}});
  ASSERT_TRUE(waitFor([&] { return envelopes(home).empty() && !collector.requests().empty(); }, 90s));
  bool firstLaunch = false;
  for (const auto& log : uploads(home, collector))
    firstLaunch = firstLaunch || !analytics::testing::at(log, {"activate_msg"}).isNull();
  EXPECT_TRUE(firstLaunch) << "the killed first run's envelope arrived";
}

// A run killed without warning (SIGKILL: no notification, no saving) still had a session: the
// next launch reports it, once.
TEST(BeaconE2E, TheSessionOfAKilledRunIsSentByTheNextLaunch) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  std::map<std::string, std::string> env{{"BRIMVALE_REPORT_URL", collector.baseURL()}};
  {
    seedPort(home, freePortInRange());
    AppProcess app(kBinary, home, env);
    ASSERT_TRUE(waitFor([&] { return pageLoaded(home) && !collector.requests().empty() && envelopes(home).empty(); }, 90s));
    ::kill(-app.pid(), SIGKILL);
    app.wait(10s);
  }
  for (const auto& log : uploads(home, collector)) EXPECT_TRUE(list(log, {"sessions"}).empty());

  seedPort(home, freePortInRange());
  AppProcess app(kBinary, home, env);
  auto sessions = [&] {
    foundation::Array all;
    for (const auto& log : uploads(home, collector))
      for (const auto& s : list(log, {"sessions"})) all.push_back(s);
    return all;
  };
  ASSERT_TRUE(waitFor([&] { return !sessions().empty() && envelopes(home).empty(); }, 90s));
  auto sent = sessions();
  ASSERT_EQ(sent.size(), 1u) << "the killed run's session, once";
  EXPECT_TRUE(text(sent[0], {"id"}));
  Value duration = analytics::testing::at(sent[0], {"duration"});
  ASSERT_TRUE(duration.get<std::int64_t>());
  EXPECT_GE(*duration.get<std::int64_t>(), 0);
}

TEST(BeaconE2E, ACrashIsReportedByTheNextLaunch) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  {
    // The launch report is taken (no envelope waits), then the app crashes.
    seedPort(home, freePortInRange());
    AppProcess app(kBinary, home, {{"BRIMVALE_REPORT_URL", collector.baseURL()}});
    ASSERT_TRUE(waitFor([&] { return pageLoaded(home) && !collector.requests().empty() && envelopes(home).empty(); }, 90s));
    // The app itself, not xvfb-run, which may lead the group.
    std::vector<pid_t> pids = processesNamed("brimvale", app.pid());
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGSEGV);
    auto status = app.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(*status == -SIGSEGV || *status == 128 + SIGSEGV) << "died of SIGSEGV, status " << *status;
  }
  // Each launch writes its crash record to a file of its own.
  int records = 0;
  for (const auto& entry : fs::directory_iterator(clientFolder(home))) {
    const std::string name = entry.path().filename().string();
    records += name.starts_with(".beacon_crash.") && name.ends_with(".log") && fs::file_size(entry.path()) > 0;
  }
  ASSERT_EQ(records, 1);

  seedPort(home, freePortInRange());
  AppProcess app(kBinary, home, {{"BRIMVALE_REPORT_URL", collector.baseURL()}});
  auto crashContext = [&]() -> std::string {
    for (const auto& log : uploads(home, collector))
      for (const auto& m : list(log, {"instant_msgs"}))
        for (const auto& e : list(m, {"errors"}))
          if (auto context = text(e, {"context"})) return *context;
    return "";
  };
  ASSERT_TRUE(waitFor([&] { return !crashContext().empty(); }, 90s));
  std::string context = crashContext();
  EXPECT_EQ(context.rfind("Application received signal SIGSEGV\n(null)\n((", 0), 0u) << context;
  EXPECT_NE(context.find("\nBinary Image: brimvale\n"), std::string::npos) << context;
  EXPECT_NE(context.find("\n\ndSYM UUID: "), std::string::npos) << context;
}

// A cache folder the record journal cannot be made in, either read-only (a read-only bind mount
// in a private mount namespace, which binds root too) or with a file where the journal folder
// goes: the app starts and its game loads all the same, says so once, and once the folder is
// usable again its records are kept and sent by the next launch, once.
class BeaconUnusableCacheE2E : public ::testing::TestWithParam<bool> {};

TEST_P(BeaconUnusableCacheE2E, TheAppStartsAndItsRecordsAreSentOnceTheFolderIsBack) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const bool readOnly = GetParam();
  AppHome home(kFixture);
  // A read-only bind mount must be possible here and must stop this process too.
  const std::string probe =
      "unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
      "! touch \"$0/probe\"' \"" +
      home.root().string() + "\" >/dev/null 2>&1";
  if (readOnly && std::system(probe.c_str()) != 0)
    GTEST_SKIP() << "no read-only bind mount in a private mount namespace can be made here";
  LoopbackHttpServer collector({200, "application/thrift", kTaken, 0ms});
  std::map<std::string, std::string> env{{"BRIMVALE_REPORT_URL", collector.baseURL()}};
  const fs::path folder = clientFolder(home);
  const fs::path journals = folder / (std::string(".") + kFixtureId + "_beaconJournals");
  fs::create_directories(folder);
  fs::path binary = kBinary;
  if (readOnly) {
    // The app runs in its own mount namespace, where its cache folder is mounted read-only.
    binary = home.root() / "read-only-cache";
    std::ofstream(binary) << "#!/bin/sh\n"
                             "exec unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                             "exec \"$@\"' \""
                          << folder.string() << "\" \"" << fs::path(kBinary).string() << "\" \"$@\"\n";
    fs::permissions(binary, fs::perms::owner_all);
  } else {
    std::ofstream(journals) << "in the way";
  }
  auto said = [&] {
    std::ifstream in(home.console());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("could not open the record journal") != std::string::npos;
    return n;
  };
  {
    seedPort(home, freePortInRange());
    AppProcess app(binary, home, env);
    ASSERT_TRUE(waitFor([&] { return pageLoaded(home); }, 90s)) << home.report();
    ASSERT_TRUE(waitFor([&] { return said() > 0; }, 30s)) << home.report();
    EXPECT_EQ(said(), 1) << home.report();
    EXPECT_TRUE(collector.requests().empty()) << "nothing is sent that no file holds";
    // The app itself: a child it has forked but not yet turned into another program (the web
    // engine's sandbox probe, say) bears its name for a moment too.
    std::vector<pid_t> pids;
    ASSERT_TRUE(waitFor([&] { return (pids = processesNamed("brimvale", app.pid())).size() == 1; }, 30s))
        << pids.size() << " processes\n"
        << home.report();
    // The folder is usable again; the app ends the normal way and keeps its session.
    if (readOnly)
      ASSERT_EQ(std::system(("nsenter -t " + std::to_string(pids[0]) + " -m umount \"" + folder.string() + "\"").c_str()), 0);
    else
      fs::remove(journals);
    ::kill(pids[0], SIGTERM);
    ASSERT_TRUE(app.wait(60s)) << home.report();
  }
  EXPECT_EQ(said(), 1) << home.report();

  seedPort(home, freePortInRange());
  AppProcess app(kBinary, home, env);
  auto sessions = [&] {
    int n = 0;
    for (const auto& log : uploads(home, collector)) n += static_cast<int>(list(log, {"sessions"}).size());
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return sessions() > 0 && envelopes(home).empty(); }, 90s)) << home.report();
  EXPECT_EQ(sessions(), 1) << "the first run's session, once";
  int activations = 0;
  for (const auto& log : uploads(home, collector)) activations += !analytics::testing::at(log, {"activate_msg"}).isNull();
  EXPECT_EQ(activations, 1) << "the first launch's activation goes out exactly once";
}

INSTANTIATE_TEST_SUITE_P(Folders, BeaconUnusableCacheE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadOnly" : "FileInTheWay"; });

}  // namespace
}  // namespace brimvale::e2e
