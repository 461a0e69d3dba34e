#pragma once
// Crash reports of the ad code. An uncaught C++ exception whose text or stack mentions the ad
// code ("DVA" or "VUR") is reported to the ad host's "/vazad/ev_204" through the pinger, stored
// for retry first so that the next launch sends what a dying process could not. The exception
// then goes on to the terminate handler that was installed before (the reporting client's crash
// capture, or the C++ library's own), which ends the process.
//
// Symbols of the application's own code are found only when the executable exports them
// (linked with -rdynamic); without, the exception's text alone decides.
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UserDefaults.h"

namespace brimvale::ads {

class DVAPinger;

inline constexpr const char* kDVACrashReportingRetryGroupKey = "/deviri/ads/crash_reporting";
inline constexpr const char* kDVACrashReportPath = "/vazad/ev_204";

struct DVAUncaughtException {
  std::optional<std::string> name;    // the exception's type
  std::optional<std::string> reason;  // its what()
  std::vector<void*> callStackReturnAddresses;
  // The exception being handled, with the current thread's stack (less `skipFrames` frames of
  // the caller's own); no name when there is none.
  static DVAUncaughtException current(int skipFrames = 0);
};

class DVACrashReporter {
public:
  // The application's facts a report carries; empty texts are sent as "error".
  struct Facts {
    std::string os, appid, api, js, device;
    bool developmentBuild = false;
  };
  struct Environment {
    DVAPinger* pinger = nullptr;                   // default: the shared pinger
    foundation::UserDefaults* defaults = nullptr;  // the ad flags; default: standard
    std::function<Facts()> facts;                  // default: the device, application and bundle
  };

  // Made and installed once.
  static DVACrashReporter& sharedInstance();
  explicit DVACrashReporter(Environment environment);
  DVACrashReporter(const DVACrashReporter&) = delete;
  DVACrashReporter& operator=(const DVACrashReporter&) = delete;

  // Routes uncaught exceptions to this reporter; the handler found installed becomes the previous
  // one. The reporter must live for the rest of the process.
  void install();
  std::terminate_handler previousUncaughtExceptionHandler() const;

  bool reportingEnabled() const;
  // Turning it on reads the facts now, so that a dying process need not.
  // The publisher's "no crash reporting": reporting stops, and the start-up steps, whenever
  // they run, do not turn it on again.
  void switchOffForThePublisher();
  // The start-up step: reporting on, unless the publisher switched it off.
  void enableUnlessSwitchedOff();
  void setReportingEnabled(bool enabled);

  // Reports when enabled, then hands over to the previous handler (which does not return).
  void handleUncaughtException(const DVAUncaughtException& exception);
  void reportUncaughtException(const DVAUncaughtException& exception);
  // The report's URL; nothing when the exception does not involve the ad code or no ad host is set.
  std::optional<std::string> reportURLForException(const DVAUncaughtException& exception) const;

  static bool mentionsAdCode(std::string_view text);
  // "image,symbol" for each address: the image's file name ("app" for `appBinary`, "missing"
  // when unknown) and the symbol ("" when the image has none there, "unavailable" when unknown).
  static std::vector<std::string> frameTexts(const std::vector<void*>& addresses, const std::string& appBinary);
  // The longest run of first frames whose "\n"-joined text stays under 600 characters.
  static std::optional<std::string> shortenedStack(const std::vector<std::string>& frames);
  // Whether the provisioning profile at `profile` allows a debugger ("get-task-allow" true).
  static bool isDevelopmentBuild(const std::filesystem::path& profile);
  // The file name of the binary that holds this code; the process name when unknown.
  static std::string applicationBinaryName();

private:
  DVAPinger& pinger() const;
  foundation::UserDefaults& defaults() const;

  Environment environment_;
  mutable std::mutex mutex_;
  bool reportingEnabled_ = false;
  bool switchedOffByPublisher_ = false;
  Facts facts_;
  std::terminate_handler previous_ = nullptr;
};

}  // namespace brimvale::ads
