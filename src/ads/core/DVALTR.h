#pragma once
// Latency reports: named timings of loading an ad, sent by a sampled share of processes as GET
// requests to "<ad host>/ltr" whose query carries the measurements.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

namespace brimvale::ads {

// Sends one GET request to `url` with the "User-Agent" header `userAgent`; the answer is not
// examined. Unless replaced, reports go out through the application's HTTP client.
using DVALTRSender = std::function<void(const std::string& url, const std::string& userAgent)>;
// The default sender: starts the request on the shared HTTP client and returns at once.
void DVALTRSendWithHttpClient(const std::string& url, const std::string& userAgent);

class DVALTRVariableTiming {
public:
  DVALTRVariableTiming(std::string name, double start) : name_(std::move(name)), start_(start) {}
  bool isValid() const { return start_ > 0 && length_ > 0; }
  // A timing still running when the application resigns active can never become valid.
  void resigningActive() {
    if (length_ < 0) start_ = -1;
  }
  const std::string& name() const { return name_; }
  double start() const { return start_; }
  double length() const { return length_; }
  void setLength(double length) { length_ = length; }
  void setStart(double start) { start_ = start; }

private:
  std::string name_;
  double start_;
  double length_ = -1;
};

// The most entries each latency list holds (timings under way and completed, experiment
// identifiers, extra parameters, labels): a creative can add to all of them, so further entries
// are dropped.
inline constexpr std::int64_t kDVALTRMaximumEntries = 200;
// The longest experiment identifier, parameter name or parameter value a report carries, in
// bytes; longer ones are cut (at a character boundary). Identifiers are listed once each.
inline constexpr std::size_t kDVALTRMaximumValueLength = 256;

class DVALTRTimeRecorder {
public:
  explicit DVALTRTimeRecorder(std::string action,
                              foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter());
  ~DVALTRTimeRecorder();

  static double currentTime();  // seconds of the monotonic clock
  void startTimeRecorder();
  void startTimingVariableWithName(const std::string& name) { startTimingVariableWithNameKey(name, name); }
  void startTimingVariableWithNameKey(const std::string& name, const std::string& key);
  void endTimingVariableWithName(const std::string& name) { endTimingVariableWithNameKey(name, name); }
  void endTimingVariableWithNameKey(const std::string& name, const std::string& key);
  // Ends the timing and answers its length in milliseconds (0 when it was not running).
  std::int64_t durationAfterEndTimingVariableWithName(const std::string& name);
  void cancelTimingVariableWithName(const std::string& name) { cancelTimingVariableWithNameKey(name, name); }
  void cancelTimingVariableWithNameKey(const std::string& name, const std::string& key);
  void addCompletedVariable(const DVALTRVariableTiming& variable);
  void addCompletedVariableForKey(const DVALTRVariableTiming& variable, const std::string& key);
  void removeCompletedVariableForKey(const std::string& key);
  std::map<std::string, DVALTRVariableTiming> ongoingVariables() const;
  std::map<std::string, DVALTRVariableTiming> completedVariables() const;
  void addExperimentID(const std::string& id);
  void removeExperimentID(const std::string& id);
  void setCustomizedParameterValueForKey(const std::string& value, const std::string& key);
  std::vector<std::string> experimentIDs() const;
  std::map<std::string, std::string> customizedParameters() const;
  const std::string& action() const { return action_; }
  bool reportIRT() const;
  void setReportIRT(bool on);
  double startTime() const;

  // The report's query parameters; the valid variables put in are removed from the completed
  // ones. Nothing when there are no completed variables.
  std::optional<std::vector<std::pair<std::string, std::string>>> takeReportParameters();

private:
  double durationAfterCommonEnd(const std::string& name, const std::string& key);  // on the queue

  std::string action_;
  foundation::NotificationCenter& center_;
  foundation::ObserverToken observer_ = 0;
  mutable dispatch::SerialQueue lockQueue_{"com.deviri.daraz.ltr-time-recorder"};
  std::map<std::string, DVALTRVariableTiming> completed_, ongoing_;
  std::vector<std::string> experimentIDs_;
  std::vector<std::pair<std::string, std::string>> customized_;
  bool reportIRT_ = false;
  double startTime_ = 0;
};

class DVALTRConfiguration {
public:
  explicit DVALTRConfiguration(std::string serviceName, std::string server);
  // Draws once: reporting is on when a uniform 0..999 falls below probability x 1000.
  void setReportingProbability(float probability);
  std::string userAgent();
  static std::string deviceVersionString(const std::string& machine, bool simulator);

  // Any thread.
  bool reportingEnabled() const {
    std::lock_guard lock(lock_);
    return reportingEnabled_;
  }
  void setReportingEnabled(bool on) {
    std::lock_guard lock(lock_);
    reportingEnabled_ = on;
  }
  const std::string& server() const { return server_; }
  const std::string& serviceName() const { return serviceName_; }
  std::int64_t version() const { return version_; }

private:
  std::optional<std::string> cachedUserAgentString_;
  mutable std::mutex lock_;  // guards reportingEnabled_
  bool reportingEnabled_ = true;
  std::string server_;
  std::string serviceName_;
  std::int64_t version_ = 3;
};

class DVALTRReporter {
public:
  explicit DVALTRReporter(DVALTRConfiguration& configuration) : configuration_(configuration) {}
  std::optional<std::string> URLForTimeRecorder(DVALTRTimeRecorder& recorder);
  void reportTimeRecorder(DVALTRTimeRecorder& recorder, const DVALTRSender& sender);

private:
  DVALTRConfiguration& configuration_;
};

class DVALTR {
public:
  static DVALTR& sharedInstance();
  // Samples with the ad flag "/deviri/ads/ltr_reporting_probability" (default 0.05).
  explicit DVALTR(foundation::UserDefaults& defaults = foundation::UserDefaults::standard(),
                  std::string server = {});
  ~DVALTR();

  // Replaces how reports are sent (tests); an empty sender restores the HTTP client.
  static void setSender(DVALTRSender sender);
  // Nothing while reporting is off (or for an empty action).
  std::shared_ptr<DVALTRTimeRecorder> timeRecorderForAction(const std::string& action);
  void recordTimestampForLabel(const std::string& label);
  void setTimestampForLabel(std::int64_t milliseconds, const std::string& label);
  std::int64_t timestampForLabel(const std::string& label) const;
  // Reports every recorder with new completed timings, then forgets the timestamps.
  void sendReport();
  std::string DWSQueryID() const;
  void setDWSQueryID(const std::string& id);
  DVALTRConfiguration& configuration() { return configuration_; }
  // Waits until queued work is done (tests).
  void flush() {
    lockQueue_.sync([] {});
  }

private:
  DVALTRConfiguration configuration_;
  mutable dispatch::SerialQueue lockQueue_{"com.deviri.daraz.ltr-lock"};
  std::map<std::string, std::shared_ptr<DVALTRTimeRecorder>> timeRecorders_;
  std::map<std::string, std::int64_t> timestamps_;
  std::string dwsQueryID_;
};

}  // namespace brimvale::ads
