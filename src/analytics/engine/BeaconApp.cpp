/*
 * Holds the application-level settings of a client and works out its report policy and interval.
 * Both are looked up in a fixed order of configuration sources, where the first one present
 * decides, and the result is then checked and replaced by a default if it is not acceptable.
 * Strings and numbers set by callers are copied in and out under mutex_. Switching crash reports
 * on subscribes to crash notices, which are saved as errors, and switching them off ends the
 * subscription.
 */
#include "analytics/engine/BeaconApp.h"

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/engine/BeaconCrash.h"
#include "analytics/log/BKLog.h"
#include "foundation/Lookup.h"

namespace brimvale::analytics {

using foundation::Value;

// The interval is read from the configuration here, so client.config must be ready before this
// object is made.
BeaconApp::BeaconApp(BeaconClient& client) : client_(client) { logSendInterval_ = minReportInterval(); }

BeaconApp::~BeaconApp() {
  // The observer's callback captures this object, so it has to be removed before the object goes;
  // 0 means there is none.
  if (crashObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(crashObserver_);
}

std::optional<std::string> BeaconApp::appid() {
  std::lock_guard lock(mutex_);
  // A key found in the configuration is kept, but a miss is not, so the next call looks again. A
  // key given to setAppid comes first.
  if (!appid_) {
    auto stored = client_.config.configureWithKey("appkey");
    if (stored)
      if (auto s = stored->get<std::string>()) appid_ = *s;
  }
  return appid_;
}

void BeaconApp::setAppid(std::string key) {
  std::lock_guard lock(mutex_);
  appid_ = std::move(key);
}

std::string BeaconApp::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

void BeaconApp::setChannel(std::string channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
}

bool BeaconApp::isIntegratedTestModel() const {
  auto v = stampValueWithKey(client_.config, "integrated_test");
  return v && integerValueOf(*v) == 1;
}

// Anything not accepted becomes 1: 6 stays 6, 5 gives 1, and 0 passes only when the integrated
// test and isDebugging() both hold.
std::uint32_t BeaconApp::verifyReportPolicy(std::int64_t policy) const {
  if (policy == 1 || policy == 6 || policy == 8) return static_cast<std::uint32_t>(policy);
  if (policy == 0 && isIntegratedTestModel() && BKANUtil::isDebugging()) return 0;
  return 1;
}

std::uint32_t BeaconApp::reportPolicy() {
  std::int64_t policy;
  auto experiment = client_.config.integerWithKey("bkExperimentRPT");
  // Integrated test mode sets the experiment aside, leaving the stamp and then the two stored keys
  // to decide. With none of these, the policy verified last is used again.
  if (experiment && !isIntegratedTestModel()) {
    policy = *experiment;
  } else if (auto stamp = stampValueWithKey(client_.config, "report_policy")) {
    policy = integerValueOf(*stamp);
  } else if (auto stored = client_.config.integerWithKey("report_policy")) {
    policy = *stored;
  } else if (auto stored = client_.config.integerWithKey("bkcReportPolicy")) {
    policy = *stored;
  } else {
    std::lock_guard lock(mutex_);
    policy = reportPolicy_;
  }
  // Runs with mutex_ released, as the check may query the configuration; the lock is taken
  // afterwards just to store the result.
  std::uint32_t verified = verifyReportPolicy(policy);
  std::lock_guard lock(mutex_);
  reportPolicy_ = verified;
  return verified;
}

double BeaconApp::minReportInterval() const {
  double interval = 90;
  auto experiment = client_.config.integerWithKey("bkExperimentRPT");
  auto testInterval = stampValueWithKey(client_.config, "test_report_interval");
  // The test interval counts only together with experiment policy 6 and outside integrated test
  // mode.
  if (!isIntegratedTestModel() && experiment && *experiment == 6 && testInterval && !testInterval->empty()) {
    interval = doubleValueOf(*testInterval);
  } else if (auto stamp = stampValueWithKey(client_.config, "report_interval"); stamp && !stamp->empty()) {
    interval = doubleValueOf(*stamp);
  } else if (auto stored = client_.config.doubleWithKey("beacon_report_interval")) {
    interval = *stored;
  } else if (auto stored = client_.config.doubleWithKey("bkcReportInterval")) {
    interval = *stored;
  }
  // Out of range means 90, not the nearer bound: 100000 gives 90. A lower source is not tried
  // either, so a report_interval stamp of 30 hides a stored 300. The negated test also catches
  // NaN.
  if (!(interval >= 90 && interval <= 86400)) interval = 90;
  return interval;
}

double BeaconApp::logSendInterval() const {
  std::lock_guard lock(mutex_);
  return logSendInterval_;
}

void BeaconApp::setLogSendInterval(double seconds) {
  std::lock_guard lock(mutex_);
  logSendInterval_ = seconds;
}

void BeaconApp::updateLogSendInterval(double seconds) {
  if (!(seconds >= 90)) {
    bklog::always("ERROR: can't less 90s for log send interval.");
    return;
  }
  // Saved under the key that minReportInterval reads last, so higher sources still win: with
  // beacon_report_interval at 300 and no stamps, passing 120 leaves 300 in force.
  client_.config.setConfigure(Value(seconds), "bkcReportInterval");
  setLogSendInterval(minReportInterval());
}

bool BeaconApp::logEnabled() const { return bklog::enabled(); }
void BeaconApp::setLogEnabled(bool on) { bklog::setEnabled(on); }

std::string BeaconApp::appVersion() const {
  std::lock_guard lock(mutex_);
  if (!appVersion_.empty()) return appVersion_;
  return client_.facts().bundleVersion;
}

void BeaconApp::setAppVersion(const std::string& version) {
  // An empty version is ignored, so one set earlier cannot be cleared this way.
  if (version.empty()) return;
  {
    std::lock_guard lock(mutex_);
    appVersion_ = version;
  }
  if (client_.env().crashHandlers) BeaconCrash::noteAppVersion(version);
}

void BeaconApp::setCrashReportEnabled(bool on) {
  crashReportEnabled_ = on;
  // Off stops the capture itself: a crash from now on leaves no record to report.
  if (client_.env().crashHandlers) BeaconCrash::setCapturing(on);
  // handlerInstalled_ keeps repeated calls with the same value from adding a second observer or
  // removing one twice.
  if (on && !handlerInstalled_) {
    handlerInstalled_ = true;
    // Crash records of an earlier run become error reports of this one.
    // Only this client's own notices, and only about a record it found itself: the notice names
    // the file that is removed once its error is kept.
    crashObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        kBeaconCrashCatchNotification,
        [this](const foundation::Notification& n) {
          if (!BeaconCrash::claimFoundRecord(client_, foundation::lookupString(n.userInfo, "crashFile"))) {
            // The flag is static, so the message is logged once per process, whichever object gets
            // the notice.
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) bklog::log("ignored a crash notice that names no crash record of this run");
            return;
          }
          auto it = n.userInfo.find("context");
          if (it != n.userInfo.end())
            if (auto text = it->second.get<std::string>()) BeaconCrash::saveCrashInfo(client_, *text, n.userInfo);
        },
        &client_);
    // Called after the observer is added, so a notice posted during the install finds its
    // listener.
    BeaconCrash::install(client_);
  } else if (!on && handlerInstalled_) {
    handlerInstalled_ = false;
    foundation::NotificationCenter::defaultCenter().removeObserver(crashObserver_);
    crashObserver_ = 0;
  }
}

// Each getter locks for itself, so the parts need not come from one moment. reportPolicy() and
// appid() may also update their stored fields, which is why this is not const.
std::string BeaconApp::description() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", logSendInterval());
  return "<BeaconApp: logEnabled=" + std::to_string(logEnabled()) +
         ", crashReportEnabled=" + std::to_string(crashReportEnabled()) + ", sendInterval=" + buf +
         ", reportPolicy=" + std::to_string(reportPolicy()) + ", appVersion=" + appVersion() +
         ", appid=" + appid().value_or("(null)") + ", channel=" + channel() + ">";
}

}  // namespace brimvale::analytics
