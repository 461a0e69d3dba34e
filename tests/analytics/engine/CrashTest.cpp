// Crash capture: a child program that crashes dies of its own signal, leaving a record that the
// next start turns into an error report.
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "BeaconTestSupport.h"
#include "analytics/engine/BeaconCrash.h"
#include "support/Process.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Value;

// A real fault: a write to a page that may not be written.
void segfault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

[[noreturn]] void throwBoom() { throw std::runtime_error("boom"); }

void uncaughtOnAThread() {
  std::thread([] { throwBoom(); }).join();
}

// An exception that reaches a noexcept boundary: terminate at once, on this thread.
void (*volatile boom)() = throwBoom;
void uncaughtHere() noexcept { boom(); }

class CrashTest : public BeaconTest {};

// A crash is made in the case run again as a program of its own (runCaseAgain), told by this
// variable the record file and, where a case has several, which crash: a fork of this process
// could inherit a lock held by a thread of an earlier case (a client's queue).
constexpr const char* kCrashChild = "BRIMVALE_TEST_CRASH_CHILD";

std::optional<int> crashAgain(const fs::path& recordFile, const std::string& which = "") {
  return brimvale::testing::runCaseAgain({{kCrashChild, which + "\n" + recordFile.string()}})
      .wait(std::chrono::seconds(60));
}

// In the case run again: the record file, and which crash.
std::optional<std::pair<std::string, fs::path>> crashChild() {
  const char* value = std::getenv(kCrashChild);
  if (!value) return std::nullopt;
  const std::string told = value;
  const auto end = told.find('\n');
  return std::pair(told.substr(0, end), fs::path(told.substr(end + 1)));
}

TEST_F(CrashTest, CrashesDieOfTheirSignalAndAreReportedAtTheNextStart) {
  const struct {
    const char* name;
    void (*crash)();
    int signal;
    const char* reason;
  } cases[] = {{"SIGSEGV", segfault, SIGSEGV, "Application received signal SIGSEGV"},
               {"uncaught exception", uncaughtHere, SIGABRT, "std::runtime_error: boom"},
               {"uncaught exception on a thread", uncaughtOnAThread, SIGABRT, "std::runtime_error: boom"},
               {"abort", [] { std::abort(); }, SIGABRT, "Application received signal SIGABRT"}};
  if (const auto child = crashChild()) {
    for (const auto& k : cases) {
      if (child->first != k.name) continue;
      BeaconCrash::noteSession("crashed-session");
      BeaconCrash::noteAppVersion("7");
      if (!BeaconCrash::installHandlers(child->second)) std::_Exit(3);
      k.crash();
      std::_Exit(4);
    }
    std::_Exit(5);
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto recordFile = tmp.path() / "caches" / ".beacon_crash.log";
    EXPECT_EQ(crashAgain(recordFile, k.name), -k.signal);
    ASSERT_TRUE(fs::exists(recordFile));

    // The next start: the record becomes an error in the first report, then is gone.
    store->sig.assign(32, 3);
    started(1);
    EXPECT_FALSE(fs::exists(recordFile));
    auto entry = store->lastEntry();
    ASSERT_TRUE(entry.instant_msgs());
    std::shared_ptr<BKTError> error;
    for (const auto& m : *entry.instant_msgs())
      if (m->errors() && !m->errors()->empty()) {
        EXPECT_EQ(m->id(), "crashed-session");
        error = m->errors()->at(0);
      }
    ASSERT_TRUE(error);
    const std::string& context = *error->context();
    EXPECT_EQ(context.rfind(std::string(k.reason) + "\n(null)\n((\n\t0x", 0), 0u) << context.substr(0, 300);
    EXPECT_NE(context.find("\n\ndSYM UUID: "), std::string::npos);
    EXPECT_NE(context.find("\nBinary Image: " + fs::read_symlink("/proc/self/exe").filename().string() + "\n"),
              std::string::npos);
    EXPECT_NE(context.find("\nCPU Type: x86_64\n"), std::string::npos);
    EXPECT_EQ(defaults->string("BKAppVersion"), "7");
    store->lastHooks.finished();
    for (auto& f : store->envelopeFiles()) fs::remove(f);  // as if uploaded
  }
}

// The record file is held locked for as long as its launch runs (what tells other launches that
// it is a running one's), also after the handlers were installed again (reporting off and on).
TEST_F(CrashTest, TheRecordFileStaysLockedWhileItsLaunchRuns) {
  if (const auto child = crashChild()) {
    const fs::path& recordFile = child->second;
    // Another process tries to take a shared lock on it.
    auto locked = [&] { return std::system(("flock -n -s '" + recordFile.string() + "' true").c_str()) != 0; };
    if (!BeaconCrash::installHandlers(recordFile)) std::_Exit(3);
    if (!locked()) std::_Exit(4);
    if (!BeaconCrash::installHandlers(recordFile)) std::_Exit(3);
    std::_Exit(locked() ? 0 : 5);
  }
  EXPECT_EQ(crashAgain(tmp.path() / "caches" / ".beacon_crash.again.log"), 0);
}

// Turning crash reporting off stops the capture: the process still dies of its signal, and
// leaves no record for the next start.
TEST_F(CrashTest, ACrashAfterReportingWasTurnedOffLeavesNoRecord) {
  if (const auto child = crashChild()) {
    if (!BeaconCrash::installHandlers(child->second)) std::_Exit(3);
    BeaconEnvironment env = environment();
    env.crashHandlers = true;
    BeaconClient c(env);
    c.app.setCrashReportEnabled(false);
    segfault();
    std::_Exit(4);
  }
  auto recordFile = tmp.path() / "caches" / ".beacon_crash.off.log";
  EXPECT_EQ(crashAgain(recordFile), -SIGSEGV);
  ASSERT_TRUE(fs::exists(recordFile));
  EXPECT_EQ(fs::file_size(recordFile), 0u);
  EXPECT_FALSE(BeaconCrash::readRecord(recordFile));
}

TEST_F(CrashTest, RecordsWithoutImageFactsOrWithReportingOffAreNotRecorded) {
  BeaconCrashRecord record;
  record.kind = "signal";
  record.reason = "Application received signal SIGBUS";
  record.frames = {"0x0000000000401000"};
  EXPECT_EQ(BeaconCrash::crashText(record), "Application received signal SIGBUS\n(null)\n((\n\t0x0000000000401000\n)");

  auto& c = launch();
  bklog::setEnabled(true);
  BeaconCrash::saveCrashInfo(c, BeaconCrash::crashText(record), {{"session", Value("s")}});
  fireScheduled();
  EXPECT_TRUE(consoleHas("Read binary image info failed!"));
  EXPECT_TRUE(c.internal.errors.empty());

  c.app.setCrashReportEnabled(false);
  BeaconCrash::saveCrashInfo(c, "text", {{"binary_uuid", Value("U")}, {"session", Value("s")}});
  fireScheduled();
  EXPECT_TRUE(c.internal.errors.empty());
  c.app.setCrashReportEnabled(true);
  BeaconCrash::saveCrashInfo(c, "text", {{"binary_uuid", Value("U")}, {"session", Value("s")}});
  fireScheduled();
  ASSERT_EQ(c.internal.errors.size(), 1u);
  EXPECT_EQ(*c.internal.errors[0]->context,
            "text\n\ndSYM UUID: U\nCPU Type: \nSlide Address: \nBinary Image: \nBase Address: \n");
}

TEST_F(CrashTest, ACrashNoticeIsActedOnOnlyForARecordThisClientFoundItself) {
  auto& c = started(1);
  // Files the notice may name: one outside every folder of the app, one in the cache folder that
  // looks like a crash record but was not there when the client looked.
  auto outside = tmp.path() / "elsewhere" / "canary.txt";
  auto late = tmp.path() / "caches" / ".beacon_crash.late.log";
  for (const auto& file : {outside, late}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "keep me";
  }
  const int page = 0;  // another sender, as a page's message has its ad view
  const struct {
    const char* name;
    const void* sender;
    fs::path file;
  } cases[] = {{"from the client, a file outside", &c, outside},
               {"from the client, a record it did not find", &c, late},
               {"from no sender", nullptr, outside},
               {"from another sender", &page, outside}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    foundation::NotificationCenter::defaultCenter().post(
        kBeaconCrashCatchNotification, k.sender,
        {{"context", Value("forged")}, {"binary_uuid", Value("U")}, {"session", Value("s")}, {"crashFile", Value(k.file.string())}});
    fireScheduled();
    c.dispatch.drain();
    EXPECT_TRUE(fs::exists(k.file));
    EXPECT_TRUE(c.internal.errors.empty()) << "no crash record is made of it";
  }
}

}  // namespace
}  // namespace brimvale::analytics::testing
