/*
 * Checks which uncaught exceptions become a crash report, what the report's URL holds, and that a
 * report stored by a dying process is sent at the next launch. The fixture points the global ad
 * server base URL at a loopback server, so reports can be read from its requests. The earlier
 * tests call the reporter's functions directly. The last one starts this program again as a child
 * that dies of an uncaught exception, then opens the defaults file the child left behind and sends
 * what it holds through a new pinger.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/model/DVAPinger.h"
#include "ads/request/DVACrashReporter.h"
#include "analytics/engine/BeaconCrash.h"
#include "dispatch/Dispatch.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"
#include "support/Process.h"

// Stand-ins for ad code and game code on a stack; exported, so that their names can be read back.
namespace brimvale::ads {
struct DVACrashTestCreative {
  // Kept out of line so that the function has a frame of its own: the tests expect its name as the
  // first frame of the stack and as the exception's location.
  [[gnu::noinline]] static DVAUncaughtException stack() { return DVAUncaughtException::current(); }
  [[gnu::noinline]] static void explode(const char* reason) { throw std::runtime_error(reason); }
};
}  // namespace brimvale::ads
namespace brimvale::gametest {
// The counterpart outside the ad namespace: a stack taken here has no ad frame, so only the
// exception's reason can tie it to ad code.
[[gnu::noinline]] brimvale::ads::DVAUncaughtException gameCodeStack() {
  return brimvale::ads::DVAUncaughtException::current();
}
[[gnu::noinline]] void loseLevel(const char* reason) { throw std::runtime_error(reason); }
}  // namespace brimvale::gametest

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;
using brimvale::testing::TempDir;
using Reply = LoopbackHttpServer::Reply;

// Fixed values, so that the start of a report URL can be compared as literal text; the final false
// shows up there as dev-build=0.
DVACrashReporter::Facts facts() { return {"9.0.0", "com.example.game", "7", kDVASDKVersion, "iPhone", false}; }

// Gives a marker for a missing parameter, which keeps it apart from one that is there with an
// empty value.
std::string param(const std::string& url, const std::string& key) {
  return dva_parameterValueForKey(url, key).value_or("<absent>");
}

// The base URL is global to the process. The old one is read by a member initialiser, before the
// constructor body replaces it, and is put back while the server member still exists.
struct CrashReporterTest : ::testing::Test {
  TempDir dir;
  std::string previousBaseURL = DVAAdServerBaseURL();
  LoopbackHttpServer server;
  CrashReporterTest() { DVASetAdServerBaseURL(server.baseURL()); }
  ~CrashReporterTest() override { DVASetAdServerBaseURL(previousBaseURL); }
};

TEST_F(CrashReporterTest, OnlyExceptionsThatInvolveTheAdCodeAreReported) {
  foundation::UserDefaults defaults(dir.path() / "d.plist");
  // There is no pinger, as this test only asks for URLs and sends nothing.
  DVACrashReporter reporter({nullptr, &defaults, facts});
  reporter.setReportingEnabled(true);
  auto adStack = DVACrashTestCreative::stack();
  auto gameStack = gametest::gameCodeStack();

  struct Case {
    const char* what;
    std::optional<std::string> reason;
    const DVAUncaughtException* stack;
    std::optional<std::string> excr;  // nothing: no report
    bool adFrame;
  };
  // A mention in the reason or an ad frame on the stack is enough for a report. The reason's text
  // is kept only when it mentions ad code itself, with each hex number turned into "#" (0x7fA1b2
  // and 0XFF alike); otherwise it becomes "redacted". The mention is case-sensitive, so "dva
  // failed" on a game stack gives no report.
  const Case cases[] = {
      {"ad class in the reason", "-[DVABannerView layout]: sent to instance 0x7fA1b2 and 0XFF", &gameStack,
       "-[DVABannerView layout]: sent to instance # and #", false},
      {"thrown in ad code", "boom", &adStack, "redacted", true},
      {"no reason, ad stack", std::nullopt, &adStack, "redacted", true},
      {"game code", "boom 0x10", &gameStack, std::nullopt, false},
      {"lower-case mention", "dva failed", &gameStack, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two captured stacks are shared by the cases, so each case changes a copy.
    DVAUncaughtException e = *c.stack;
    e.name = "std::runtime_error";
    e.reason = c.reason;
    auto url = reporter.reportURLForException(e);
    ASSERT_EQ(url.has_value(), c.excr.has_value());
    if (!url) continue;
    // Finding the text at position 0 makes this a prefix check, which also fixes the order of the
    // parameters. The colons of the exception's name arrive percent-encoded.
    EXPECT_EQ(url->rfind(server.baseURL() + "/vazad/ev_204?os=9.0.0&appid=com.example.game&api=7&js=vaza-lib-ios-3.2.0"
                                            "&device=iPhone&dev-build=0&excn=std%3A%3Aruntime_error&excr=",
                         0),
              0u)
        << *url;
    EXPECT_EQ(param(*url, "excr"), *c.excr);
    EXPECT_EQ(param(*url, "id"), "dva-apps-report-exception");
    EXPECT_EQ(param(*url, "eids"), "<absent>");
    // The location is the ad frame's function. With no ad frame on the stack it is a single ".",
    // even if the reason mentions ad code.
    const std::string location = param(*url, "exclc");
    const std::string stack = param(*url, "excst");
    if (c.adFrame) {
      EXPECT_EQ(location, "brimvale::ads::DVACrashTestCreative::stack()");
      EXPECT_EQ(stack.rfind("app,brimvale::ads::DVACrashTestCreative::stack()\n", 0), 0u) << stack;
    } else {
      EXPECT_EQ(location, ".");
      EXPECT_EQ(stack.rfind("app,brimvale::gametest::gameCodeStack()\n", 0), 0u) << stack;
    }
    EXPECT_LT(stack.size(), 600u);
  }

  // The experiment flag comes last; no ad host, no report.
  defaults.set("/deviri/ads/prefetch_experiment_id", "x1");
  auto url = reporter.reportURLForException(adStack);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->ends_with("&id=dva-apps-report-exception&eids=x1")) << *url;
  DVASetAdServerBaseURL("");
  EXPECT_FALSE(reporter.reportURLForException(adStack));
}

TEST_F(CrashReporterTest, FramesAndTheShortenedStack) {
  // A null address still yields an entry, so the frame count stays equal to the address count. The
  // second address lies in the C library and is listed under that library's file name.
  auto frames = DVACrashReporter::frameTexts({nullptr, reinterpret_cast<void*>(&::getpid)}, "ads_request_tests");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "missing,unavailable");
  EXPECT_TRUE(frames[1].starts_with("libc.so.6,")) << frames[1];

  // Whole frames are kept, joined by one separator each, while the total stays below 600. Five
  // frames of 100 take 504 characters and a sixth would make 605, so five remain. If not even the
  // first frame fits there is no stack at all, while an empty list gives an empty stack.
  const struct {
    std::size_t frameLength, count;
    std::optional<std::size_t> kept;  // frames in the stack; nothing: "error"
  } cases[] = {{99, 10, 6},           // 6 x 99 + 5 = 599
               {100, 10, 5},
               {599, 2, 1},
               {600, 2, std::nullopt},
               {10, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameLength) + " x " + std::to_string(c.count));
    std::vector<std::string> many(c.count, std::string(c.frameLength, 'f'));
    auto stack = DVACrashReporter::shortenedStack(many);
    ASSERT_EQ(stack.has_value(), c.kept.has_value());
    if (!stack) continue;
    // Zero frames are handled apart because the unsigned sum 0 + 0 - 1 would wrap round to a huge
    // number.
    EXPECT_EQ(stack->size(), *c.kept == 0 ? 0 : *c.kept * c.frameLength + *c.kept - 1);
  }
}

TEST_F(CrashReporterTest, DevelopmentBuildsAreReadFromTheProfile) {
  // Only a true value directly after the get-task-allow key counts, with white space allowed
  // between them. In the last text nothing follows the value's tag, and that reads as no
  // development build.
  const struct {
    const char* text;
    bool development;
  } cases[] = {{"<dict><key>get-task-allow</key>\n\t<true/>\n</dict>", true},
               {"<dict><key>get-task-allow</key><false/></dict>", false},
               {"<dict><key>other</key><true/></dict>", false},
               {"<key>get-task-allow</key><true/>", false}};  // no third "<"
  for (const auto& c : cases) {
    // Bytes that are not text come first, so the key must be found inside a mixed file. The
    // literal is split because "b" is a hex digit and would be read as part of the escape before
    // it. The temporary stream closes at the end of the statement, so the file is complete when it
    // is read.
    std::ofstream(dir.path() / "embedded.mobileprovision") << "\x30\x82"
                                                              "binary"
                                                           << c.text;
    EXPECT_EQ(DVACrashReporter::isDevelopmentBuild(dir.path() / "embedded.mobileprovision"), c.development) << c.text;
  }
  EXPECT_FALSE(DVACrashReporter::isDevelopmentBuild(dir.path() / "none"));
}

// ---- in a child process that really dies ----

char gMarker[4096];
// Stands for a handler that was there before the reporter's. A terminate handler must not return,
// and the exit code 42 tells the parent that control was passed on to this one.
void previousHandler() {
  std::ofstream(gMarker) << "previous ran";
  std::_Exit(42);
}

// Volatile makes the compiler read the pointer at run time, so it cannot tell which function is
// called or inline it into the caller.
void (*volatile gThrow)(const char*) = nullptr;
void throwFromHere(const char* reason) { gThrow(reason); }

// The dying process is this test started again as a new program, told its case by the
// environment. A fork would do, but a fork of this process (whose loopback server has threads)
// can inherit a lock that one of those threads held, and the child then hangs; a new program
// starts with none. Kept out of the ThreadSanitizer pass all the same. The child's test framework
// catches nothing, so its exception finds no handler at all and the process ends with the throw
// still on its stack (a noexcept function in between would, with some compilers, first unwind
// down to itself).
using CrashReporterDeathTest = CrashReporterTest;
constexpr const char* kDyingCase = "BRIMVALE_TEST_DYING_CASE";
constexpr const char* kDyingFolder = "BRIMVALE_TEST_DYING_FOLDER";
constexpr const char* kDyingHost = "BRIMVALE_TEST_DYING_HOST";

TEST_F(CrashReporterDeathTest, ADyingProcessLeavesItsReportForTheNextLaunch) {
  server.on("/vazad/ev_204", Reply{204, std::nullopt, "", 300ms});
  // Parent and child both use this table: the parent passes a position in it and the child looks
  // up the same row.
  const struct {
    const char* what;
    const char* reason;
    bool enabled;
    bool clientCaptureAfter;  // the reporting client's crash capture installed after ours
    bool reported;
    void (*thrower)(const char*);
  } cases[] = {
      {"ad code", "DVACrashTestCreative at 0x1f failed", true, false, true, gametest::loseLevel},
      {"ad code, client's capture on top", "DVACrashTestCreative failed", true, true, true, gametest::loseLevel},
      {"ad code on the stack only", "bad state", true, false, true, DVACrashTestCreative::explode},
      {"game code", "the level failed", true, false, false, gametest::loseLevel},
      {"reporting off", "DVACrashTestCreative failed", false, false, false, DVACrashTestCreative::explode}};

  // The variable's presence is what makes this run the child. The fixture has been built here too,
  // with a folder and server of its own, so the parent's folder and host are taken from the
  // environment instead.
  if (const char* index = std::getenv(kDyingCase)) {  // the dying process
    const auto& c = cases[std::atoi(index)];
    const std::filesystem::path folder = std::getenv(kDyingFolder);
    std::strncpy(gMarker, (folder / "marker").c_str(), sizeof gMarker - 1);
    DVASetAdServerBaseURL(std::getenv(kDyingHost));
    // Set before the reporter is installed, so that it is the handler the reporter finds in place.
    std::set_terminate(previousHandler);
    // These objects are made on the heap or held in statics so that they are still alive when the
    // terminate handler runs.
    static foundation::UserDefaults* defaults = new foundation::UserDefaults(folder / "d.plist");
    static network::HttpClient* client = new network::HttpClient();
    static auto pinger = DVAPinger::create(*defaults, *client);
    static DVACrashReporter* reporter = new DVACrashReporter({pinger.get(), defaults, facts});
    reporter->install();
    reporter->setReportingEnabled(c.enabled);
    // An exit code of its own, so that a failed setup is not mistaken for the expected death with
    // 42.
    if (c.clientCaptureAfter && !analytics::BeaconCrash::installHandlers(folder / "crash.log")) std::_Exit(3);
    gThrow = c.thrower;
    throwFromHere(c.reason);
    std::_Exit(4);
  }

  int run = 0;
  std::set<std::string> seen;  // report paths of earlier cases
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir.path() / std::to_string(run);
    std::filesystem::create_directories(folder);
    const auto marker = folder / "marker";
    const auto record = folder / "crash.log";
    // Built from the running test's own name, so the child runs this test alone and the filter
    // survives a rename.
    const std::string test = std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    brimvale::testing::ChildProcess dying({{"/proc/self/exe", "--gtest_filter=" + test, "--gtest_catch_exceptions=0"},
                                           {{kDyingCase, std::to_string(run++)},
                                            {kDyingFolder, folder.string()},
                                            {kDyingHost, server.baseURL()}},
                                           folder / "output.txt",
                                           folder / "output.txt"});
    const auto code = dying.wait(60s);
    ASSERT_TRUE(code) << "the dying process never ended";
    EXPECT_EQ(*code, 42) << "the previous handler ends the process; it wrote:\n"
                         << brimvale::testing::readFile(folder / "output.txt");
    EXPECT_TRUE(std::filesystem::exists(marker));
    // With the client's capture on top, its record and the marker must both exist, which shows
    // that the handlers pass control along.
    EXPECT_EQ(std::filesystem::exists(record), c.clientCaptureAfter);

    // The next launch.
    foundation::UserDefaults defaults(folder / "d.plist");
    auto group = defaults.dictionary(kDVACrashReportingRetryGroupKey).value_or(foundation::Dictionary{});
    ASSERT_LE(group.size(), 1u);
    const std::string path = "/vazad/ev_204?";
    // The server keeps the requests of every case, so paths already seen are skipped. It records
    // paths only; the base URL is put in front to match the form of the store's keys.
    auto sentBeforeDeath = [&]() -> std::optional<std::string> {
      for (const auto& r : server.requests())
        if (r.path.rfind(path, 0) == 0 && r.path.find("excr=") != std::string::npos && !seen.count(r.path))
          return server.baseURL() + r.path;
      return std::nullopt;
    };
    if (!c.reported) {
      EXPECT_TRUE(group.empty());
      EXPECT_FALSE(sentBeforeDeath()) << "nothing is sent for this exception";
      continue;
    }
    // Stored before the process died; a slow process may also have delivered it already, and
    // then the success took it out of the store again.
    std::string url;
    if (!group.empty()) {
      url = group.begin()->first;
    } else {
      auto sent = sentBeforeDeath();
      ASSERT_TRUE(sent) << "the report was neither stored nor sent";
      url = *sent;
    }
    seen.insert(url.substr(server.baseURL().size()));
    EXPECT_EQ(url.rfind(server.baseURL() + "/vazad/ev_204?", 0), 0u) << url;
    EXPECT_EQ(param(url, "excn"), "std::runtime_error");
    const std::string reason = c.reason;
    EXPECT_EQ(param(url, "excr"), reason.find("0x") != std::string::npos     ? "DVACrashTestCreative at # failed"
                                  : DVACrashReporter::mentionsAdCode(reason) ? reason
                                                                             : "redacted");
    // The throwing function must be named here, although the standard library's own frames for the
    // throw lie above it on the stack.
    if (c.thrower == DVACrashTestCreative::explode) {
      EXPECT_EQ(param(url, "exclc"), "brimvale::ads::DVACrashTestCreative::explode(char const*)");
    }
    const std::string target = url.substr(server.baseURL().size());
    if (group.empty()) continue;  // delivered by the dying process itself
    network::HttpClient client;
    auto pinger = DVAPinger::create(defaults, client);
    pinger->pingRetryURLs();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
          return pinger->pingsInFlight() == 0 &&
                 defaults.dictionary(kDVACrashReportingRetryGroupKey).value_or(foundation::Dictionary{}).empty();
        },
        15s));
    std::size_t received = 0;
    for (const auto& r : server.requests()) received += r.path == target;
    // More than one is allowed: the child's own ping may have arrived before it died, without the
    // store being updated.
    EXPECT_GE(received, 1u);
    // An empty block waits for work queued before it, so nothing is left there when the pinger,
    // client and defaults go out of scope.
    pinger->lockQueue().sync([] {});
  }
}

}  // namespace
}  // namespace brimvale::ads
