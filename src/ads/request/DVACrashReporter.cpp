/*
 * Turns an uncaught C++ exception into a ping to the ad server when its reason or its stack
 * mentions ad code. install() makes onTerminate() the terminate handler; that captures the
 * exception and passes it to handleUncaughtException(), which reports it if reporting is on and
 * then calls the handler that was there before. The report's URL goes to the pinger, and the dying
 * process waits briefly for it to be stored. Facts about the device and application are gathered
 * when reporting is switched on, not during the crash; mutex_ guards them, the switches and the
 * previous handler.
 */
#include "ads/request/DVACrashReporter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <typeinfo>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVAPinger.h"
#include "foundation/Bundle.h"

namespace brimvale::ads {
namespace {

constexpr std::size_t kStackLimit = 600;
constexpr int kMostFrames = 128;
// How long a dying process waits for its report to reach the disk.
constexpr auto kStoreWait = std::chrono::seconds(2);

std::atomic<DVACrashReporter*> gInstalled{nullptr};

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string orError(const std::string& text) { return text.empty() ? "error" : text; }

void onTerminate() {
  static std::atomic<bool> entered{false};
  auto* reporter = gInstalled.load();
  // A second exception while one is handled, or nothing installed: just end.
  if (entered.exchange(true) || !reporter) std::abort();
  // The 1 leaves out onTerminate() itself, so the recorded stack starts at its caller. The abort()
  // below ends the process when there is no previous handler or it returns.
  reporter->handleUncaughtException(DVAUncaughtException::current(1));
  std::abort();
}

}  // namespace

DVAUncaughtException DVAUncaughtException::current(int skipFrames) {
  DVAUncaughtException exception;
  void* frames[kMostFrames];
  int count = ::backtrace(frames, kMostFrames);
  // Our own frame comes first, unless a sanitizer's wrapper of backtrace() sits before it: start
  // after the frame that lies in this function when the symbols say so.
  int ownFrame = 0;
  const void* self = reinterpret_cast<const void*>(&DVAUncaughtException::current);
  for (int i = 0; i < std::min(count, 3); ++i) {
    Dl_info info;
    if (::dladdr(frames[i], &info) != 0 && info.dli_saddr == self) {
      ownFrame = i;
      break;
    }
  }
  // With our own frame at index 1 and skipFrames 1, copying starts at index 3. A negative
  // skipFrames counts as 0.
  for (int i = ownFrame + 1 + std::max(skipFrames, 0); i < count; ++i)
    exception.callStackReturnAddresses.push_back(frames[i]);
  // The type is known for anything thrown, even an int. Without a current exception, as when
  // terminate is called directly, name and reason both stay unset.
  if (const std::type_info* type = abi::__cxa_current_exception_type()) exception.name = DVADemangledName(type->name());
  if (auto current = std::current_exception()) {
    try {
      // Rethrowing gives access to what(). An exception not derived from std::exception keeps its
      // name but gets no reason.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      exception.reason = e.what();
    } catch (...) {
    }
  }
  return exception;
}

DVACrashReporter& DVACrashReporter::sharedInstance() {
  static DVACrashReporter* instance = [] {
    // Never deleted, so the pointer in gInstalled stays valid even while static objects are
    // destroyed at exit.
    auto* reporter = new DVACrashReporter(Environment{});
    reporter->install();
    return reporter;
  }();
  return *instance;
}

DVACrashReporter::DVACrashReporter(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.facts) {
    environment_.facts = [] {
      Facts facts;
      auto& device = DVADevice::sharedInstance();
      auto& application = DVAApplication::sharedInstance();
      facts.os = device.systemVersion();
      facts.device = device.deviceModel();
      facts.appid = application.mainBundleIdentifier();
      facts.api = application.version();
      facts.js = kDVASDKVersion;
      facts.developmentBuild = isDevelopmentBuild(foundation::Bundle::main().resourcePath("embedded.mobileprovision"));
      return facts;
    };
  }
}

void DVACrashReporter::install() {
  std::terminate_handler previous = std::set_terminate(onTerminate);
  std::lock_guard lock(mutex_);
  // On a second install the handler found is onTerminate() itself. Storing it would lose the real
  // previous handler and lead the crash path back into onTerminate().
  if (previous != onTerminate) previous_ = previous;
  gInstalled = this;
}

std::terminate_handler DVACrashReporter::previousUncaughtExceptionHandler() const {
  std::lock_guard lock(mutex_);
  return previous_;
}

bool DVACrashReporter::reportingEnabled() const {
  std::lock_guard lock(mutex_);
  return reportingEnabled_;
}

void DVACrashReporter::setReportingEnabled(bool enabled) {
  Facts facts;
  // Gathered before taking the lock, so the mutex is not held while facts() calls into other
  // classes. Switching off leaves the earlier facts in place.
  if (enabled) facts = environment_.facts();
  std::lock_guard lock(mutex_);
  reportingEnabled_ = enabled;
  if (enabled) facts_ = std::move(facts);
}

// Blocks later calls of enableUnlessSwitchedOff(); a direct setReportingEnabled(true) still turns
// reporting on.
void DVACrashReporter::switchOffForThePublisher() {
  std::lock_guard lock(mutex_);
  switchedOffByPublisher_ = true;
  reportingEnabled_ = false;
}

void DVACrashReporter::enableUnlessSwitchedOff() {
  {
    std::lock_guard lock(mutex_);
    if (switchedOffByPublisher_) return;
  }
  setReportingEnabled(true);
}

DVAPinger& DVACrashReporter::pinger() const {
  return environment_.pinger ? *environment_.pinger : DVAPinger::sharedInstance();
}

foundation::UserDefaults& DVACrashReporter::defaults() const {
  return environment_.defaults ? *environment_.defaults : foundation::UserDefaults::standard();
}

void DVACrashReporter::handleUncaughtException(const DVAUncaughtException& exception) {
  if (reportingEnabled()) {
    try {
      reportUncaughtException(exception);
    } catch (...) {
      // Whatever happens here, the exception still goes on.
    }
  }
  if (auto previous = previousUncaughtExceptionHandler()) previous();
}

void DVACrashReporter::reportUncaughtException(const DVAUncaughtException& exception) {
  auto url = reportURLForException(exception);
  if (!url) return;
  auto& p = pinger();
  p.storeRetryURLStringRetryGroupKey(*url, kDVACrashReportingRetryGroupKey);
  p.pingWithRetryGroupKeyURLRetryURLString(kDVACrashReportingRetryGroupKey, *url, *url);
  // The process is about to end: wait, bounded, until the report is on disk. On the pinger's own
  // queue it cannot be waited for; it is stored after this block.
  if (p.lockQueue().isCurrent()) return;
  // The block shares ownership of the promise, so it can still set it after the wait has timed out
  // and this function has returned. It is queued behind whatever the two pinger calls put on that
  // queue.
  auto stored = std::make_shared<std::promise<void>>();
  auto done = stored->get_future();
  p.lockQueue().async([stored] { stored->set_value(); });
  done.wait_for(kStoreWait);
}

// Gives nothing when neither the reason nor a symbol mentions ad code, or when there is no ad
// host. A reason without ad code is sent as "redacted" even if the stack makes the report due.
std::optional<std::string> DVACrashReporter::reportURLForException(const DVAUncaughtException& exception) const {
  bool due = false;
  std::string reason = "redacted";
  if (exception.reason && mentionsAdCode(*exception.reason)) {
    due = true;
    static const std::regex address("0[xX][a-fA-F0-9]+");
    // Addresses differ from run to run; "DVASlot at 0x1f3a" becomes "DVASlot at #".
    reason = std::regex_replace(*exception.reason, address, "#");
  }
  auto frames = frameTexts(exception.callStackReturnAddresses, applicationBinaryName());
  std::string location = ".";
  for (const auto& frame : frames) {
    // Cuts at the first comma, so commas in a demangled argument list stay in the symbol. Only the
    // symbol is tested, not the image name, and the first match, nearest the failure, becomes the
    // location.
    std::string symbol = frame.substr(frame.find(',') + 1);
    if (mentionsAdCode(symbol)) {
      location = symbol;
      due = true;
      break;
    }
  }
  if (!due) return std::nullopt;

  const std::string base = DVAAdServerBaseURL();
  if (base.empty()) {
    DVALog("Crash not reported: no ad host");
    return std::nullopt;
  }
  Facts facts;
  {
    std::lock_guard lock(mutex_);
    facts = facts_;
  }
  DVAQueryParameters parameters{{"os", orError(facts.os)},
                                {"appid", orError(facts.appid)},
                                {"api", orError(facts.api)},
                                {"js", orError(facts.js)},
                                {"device", orError(facts.device)},
                                {"dev-build", facts.developmentBuild ? "1" : "0"},
                                {"excn", exception.name && !exception.name->empty() ? *exception.name : "unknown"},
                                {"excr", reason},
                                {"exclc", location},
                                {"excst", shortenedStack(frames).value_or("error")},
                                {"id", "dva-apps-report-exception"}};
  if (auto experiment = DVAFlagStore(defaults()).string("prefetch_experiment_id"); experiment && !experiment->empty())
    parameters.emplace_back("eids", *experiment);
  return dva_URLByAppendingQueryParameters(base + kDVACrashReportPath, parameters);
}

bool DVACrashReporter::mentionsAdCode(std::string_view text) {
  return text.find("DVA") != std::string_view::npos || text.find("VUR") != std::string_view::npos;
}

// Gives one "image,symbol" text per address, in the same order. A known image without a symbol
// leaves the part after the comma empty.
std::vector<std::string> DVACrashReporter::frameTexts(const std::vector<void*>& addresses,
                                                      const std::string& appBinary) {
  std::vector<std::string> frames;
  for (void* address : addresses) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname) {
      frames.push_back("missing,unavailable");
      continue;
    }
    std::string image = lastComponent(info.dli_fname);
    if (image == appBinary) image = "app";
    frames.push_back(image + "," + (info.dli_sname ? DVADemangledName(info.dli_sname) : std::string()));
  }
  return frames;
}

// Joins whole frames from the top while the text stays under kStackLimit bytes. Frames of 300, 250
// and 100 bytes give 300, then 551 with the newline; the third would make 652, so it and all later
// ones are dropped.
std::optional<std::string> DVACrashReporter::shortenedStack(const std::vector<std::string>& frames) {
  std::string stack;
  for (const auto& frame : frames) {
    std::string next = stack.empty() ? frame : stack + "\n" + frame;
    if (next.size() >= kStackLimit) break;
    stack = std::move(next);
  }
  // Tells a first frame that is too long by itself, which gives nothing, from an empty list, which
  // gives an empty string.
  if (!frames.empty() && frames.front().size() >= kStackLimit) return std::nullopt;
  return stack;
}

bool DVACrashReporter::isDevelopmentBuild(const std::filesystem::path& profile) {
  std::ifstream in(profile, std::ios::binary);
  if (!in) return false;
  std::string bytes;
  bytes.resize(1 << 20);  // profiles are a few kilobytes
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the stream's fail state, but gcount() still tells how many
  // bytes arrived.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto key = bytes.find("get-task-allow");
  if (key == std::string::npos) return false;
  std::size_t at = key;
  std::size_t marks[3];
  // Finds the next three opening angle brackets after the key: the key's closing tag, the value's
  // tag and the tag after it. The value is the text between the second and third; fewer than three
  // means no.
  for (auto& mark : marks) {
    at = bytes.find('<', at == key ? key : at + 1);
    if (at == std::string::npos) return false;
    mark = at;
  }
  return bytes.substr(marks[1] + 1, marks[2] - marks[1] - 1).find("true") != std::string::npos;
}

// Names the binary that holds onTerminate(), which is the application when this code is linked
// into it. frameTexts() replaces this name with "app".
std::string DVACrashReporter::applicationBinaryName() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&onTerminate), &info) != 0 && info.dli_fname && *info.dli_fname)
    return lastComponent(info.dli_fname);
  return program_invocation_short_name ? program_invocation_short_name : "";
}

}  // namespace brimvale::ads
