// Persistent values, settings and the session life cycle.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/engine/BeaconCrash.h"
#include "analytics/log/BKLog.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

using foundation::Value;

std::int64_t integerValueOf(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  return end == s.c_str() ? 0 : v;
}

double doubleValueOf(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() || !std::isfinite(v) ? 0 : v;
}

// ---- BeaconConfig --------------------------------------------------------------------------

std::optional<Value> BeaconConfig::configureWithKey(const std::string& key) const {
  return client_.env().defaults->object(key);
}

std::optional<std::string> BeaconConfig::stringWithKey(const std::string& key) const {
  auto v = configureWithKey(key);
  if (!v) return std::nullopt;
  if (auto s = v->get<std::string>()) return *s;
  if (auto i = v->get<std::int64_t>()) return std::to_string(*i);
  if (v->is<double>()) return foundation::describe(*v);
  if (auto b = v->get<bool>()) return *b ? "1" : "0";
  return std::nullopt;
}

std::optional<std::int64_t> BeaconConfig::integerWithKey(const std::string& key) const {
  auto v = configureWithKey(key);
  if (!v) return std::nullopt;
  if (auto i = v->get<std::int64_t>()) return *i;
  if (auto d = v->get<double>()) return truncatedInt64(*d);
  if (auto b = v->get<bool>()) return *b ? 1 : 0;
  if (auto s = v->get<std::string>()) return integerValueOf(*s);
  return 0;
}

std::optional<double> BeaconConfig::doubleWithKey(const std::string& key) const {
  auto v = configureWithKey(key);
  if (!v) return std::nullopt;
  if (auto d = v->get<double>()) return *d;
  if (auto i = v->get<std::int64_t>()) return static_cast<double>(*i);
  if (auto s = v->get<std::string>()) return doubleValueOf(*s);
  return 0.0;
}

void BeaconConfig::setConfigure(Value value, const std::string& key) {
  if (value.isNull() || key.empty()) return;
  auto* defaults = client_.env().defaults;
  defaults->set(key, std::move(value));
  defaults->synchronize();
}

void BeaconConfig::removeConfigureWithKey(const std::string& key) {
  if (key.empty()) return;
  auto* defaults = client_.env().defaults;
  defaults->remove(key);
  defaults->synchronize();
}

void BeaconConfig::incrementRequest(bool success, std::int64_t usedMs) {
  const char* key = success ? "bkSuccessfulRequests" : "bkFailedRequests";
  setConfigure(Value(integerWithKey(key).value_or(0) + 1), key);
  if (usedMs >= 1) setConfigure(Value(usedMs), "bkLastRequestSpentMS");
}

void BeaconConfig::setLastPostDate() {
  double now = client_.now();
  setConfigure(Value(localDateString(now)), "lastPostDate");
  setConfigure(Value(now), "lastPostInterval");
}

void BeaconConfig::accumulateCount(std::int32_t count, const std::string& key) {
  setConfigure(Value(integerWithKey(key).value_or(0) + count), key);
}

std::optional<std::string> stampValueWithKey(const BeaconConfig& config, const std::string& key);

// ---- BeaconApp -----------------------------------------------------------------------------

BeaconApp::BeaconApp(BeaconClient& client) : client_(client) { logSendInterval_ = minReportInterval(); }

BeaconApp::~BeaconApp() {
  if (crashObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(crashObserver_);
}

std::optional<std::string> BeaconApp::appid() {
  std::lock_guard lock(mutex_);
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

std::uint32_t BeaconApp::verifyReportPolicy(std::int64_t policy) const {
  if (policy == 1 || policy == 6 || policy == 8) return static_cast<std::uint32_t>(policy);
  if (policy == 0 && isIntegratedTestModel() && BKANUtil::isDebugging()) return 0;
  return 1;
}

std::uint32_t BeaconApp::reportPolicy() {
  std::int64_t policy;
  auto experiment = client_.config.integerWithKey("bkExperimentRPT");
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
  std::uint32_t verified = verifyReportPolicy(policy);
  std::lock_guard lock(mutex_);
  reportPolicy_ = verified;
  return verified;
}

double BeaconApp::minReportInterval() const {
  double interval = 90;
  auto experiment = client_.config.integerWithKey("bkExperimentRPT");
  auto testInterval = stampValueWithKey(client_.config, "test_report_interval");
  if (!isIntegratedTestModel() && experiment && *experiment == 6 && testInterval && !testInterval->empty()) {
    interval = doubleValueOf(*testInterval);
  } else if (auto stamp = stampValueWithKey(client_.config, "report_interval"); stamp && !stamp->empty()) {
    interval = doubleValueOf(*stamp);
  } else if (auto stored = client_.config.doubleWithKey("beacon_report_interval")) {
    interval = *stored;
  } else if (auto stored = client_.config.doubleWithKey("bkcReportInterval")) {
    interval = *stored;
  }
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
  if (version.empty()) return;
  {
    std::lock_guard lock(mutex_);
    appVersion_ = version;
  }
  if (client_.env().crashHandlers) BeaconCrash::noteAppVersion(version);
}

void BeaconApp::setCrashReportEnabled(bool on) {
  crashReportEnabled_ = on;
  if (on && !handlerInstalled_) {
    handlerInstalled_ = true;
    // Crash records of an earlier run become error reports of this one.
    crashObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        kBeaconCrashCatchNotification, [this](const foundation::Notification& n) {
          auto it = n.userInfo.find("context");
          if (it != n.userInfo.end())
            if (auto text = it->second.get<std::string>()) BeaconCrash::saveCrashInfo(client_, *text, n.userInfo);
        });
    BeaconCrash::install(client_);
  } else if (!on && handlerInstalled_) {
    handlerInstalled_ = false;
    foundation::NotificationCenter::defaultCenter().removeObserver(crashObserver_);
    crashObserver_ = 0;
  }
}

std::string BeaconApp::description() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", logSendInterval());
  return "<BeaconApp: logEnabled=" + std::to_string(logEnabled()) +
         ", crashReportEnabled=" + std::to_string(crashReportEnabled()) + ", sendInterval=" + buf +
         ", reportPolicy=" + std::to_string(reportPolicy()) + ", appVersion=" + appVersion() +
         ", appid=" + appid().value_or("(null)") + ", channel=" + channel() + ">";
}

// ---- BeaconSession -------------------------------------------------------------------------

BeaconSession::BeaconSession(BeaconClient& client) : client_(client) { lastLaunchTime_ = client.now(); }

BeaconSession::~BeaconSession() {
  for (auto token : observers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

void BeaconSession::beginWithAppKey(const std::string& appKey, std::uint32_t reportPolicy,
                                    const std::string& channelId) {
  auto& app = client_.app;
  bklog::log("analytics sdk version " + BKANUtil::sdkVersionString() + " , app version " + app.appVersion());
  if (BKANUtil::isEmptyString(appKey)) {
    bklog::always(
        "BKLOG: appkey can not be found or not valid. Beacon methods must be called after [Beacon "
        "beginWithAppKey...]!");
    return;
  }
  auto& config = client_.config;
  auto stored = config.stringWithKey("appkey");
  if (stored && *stored != appKey) bklog::always("WARNING: Appkey is different from the past.");
  config.setConfigure(Value(appKey), "appkey");
  config.setConfigure(Value(std::int64_t{reportPolicy}), "bkcReportPolicy");
  app.setAppid(appKey);
  if (!config.configureWithKey("bkSeparatedTime")) config.setConfigure(Value(client_.now()), "bkSeparatedTime");
  foundation::NotificationCenter::defaultCenter().post(kBeaconGotAppkeyNotification);
  if (!channelId.empty()) app.setChannel(channelId);

  if (!observerRegistered_.exchange(true)) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(kBeaconDidBecomeActiveNotification,
                                            [this](const foundation::Notification&) { appActivate(); }));
    observers_.push_back(center.addObserver(kBeaconWillResignActiveNotification,
                                            [this](const foundation::Notification&) { appInactivate(false); }));
    observers_.push_back(center.addObserver(kBeaconWillTerminateNotification,
                                            [this](const foundation::Notification&) { appInactivate(true); }));
    app.setCrashReportEnabled(app.crashReportEnabled());
  }
  client_.onMain([this] { ensureSessionLaunch(); });
}

void BeaconSession::ensureSessionLaunch() {
  if (sessionStatus_ == 0) appActivate();
}

void BeaconSession::appActivate() {
  appInBackGround_ = false;
  if (sessionStatus_ == 1) bklog::log("WARNING app has already activate.");
  beginSessionTime();
  client_.dispatch.sendEvent(nullptr, Value(), 0);
}

void BeaconSession::beginSessionTime() {
  if (sessionStatus_ != 0) client_.internal.setSessionID(client_.newSessionId());
  sessionStatus_ = 1;
  lastLaunchTime_ = client_.now();
  client_.internal.sessionBegan(lastLaunchTime_);
}

double BeaconSession::endSessionTime() {
  double length = client_.now() - lastLaunchTime_;
  if (length > 7200) length = 3600;
  return length;
}

void BeaconSession::appInactivate(bool terminating) {
  // Whatever was recorded before the application quits joins the running session.
  if (terminating) client_.dispatch.drain();
  // Quitting an application that has already resigned ends no second session.
  bool sessionEnded = sessionStatus_ == 2;
  appInBackGround_ = true;
  sessionStatus_ = 2;
  if (terminating) appBeKilling_ = true;
  double length = endSessionTime();
  if (!appCrashed_ && !appBeKilling_ && client_.app.backgroundTaskEnabled()) {
    client_.app.activeBackgroundTask();
    client_.dispatch.sendEvent(nullptr, Value(length), 1);
    return;
  }
  // Everything recorded so far joins the caches before they are written, including records
  // parked while the application was in the background.
  client_.dispatch.drain();
  client_.internal.loadCacheFromTempContainer();
  if (!sessionEnded) client_.internal.stopSession(length);
  client_.internal.saveAndCleanCache();
}

void BeaconSession::signInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider) {
  if (BKANUtil::isEmptyString(puid)) {
    bklog::log("ERROR, invalid puid.");
    return;
  }
  if (puid->size() > 64) {
    bklog::log("ERROR, puid's max length is 64 byte.");
    return;
  }
  std::string p = provider.value_or("");
  if (p.size() > 32) {
    bklog::log("ERROR, provider's max length is 32 byte.");
    return;
  }
  client_.dispatch.sendEvent(nullptr,
                             Value(foundation::Dictionary{{"BKProfileProvider", Value(p)}, {"BKProfilePUID", Value(*puid)}}),
                             12);
}

void BeaconSession::profileSignInPUID(const std::optional<std::string>& puid) { signInPUID(puid, std::string("_adhoc")); }

void BeaconSession::profileSignInPUIDWithProvider(const std::optional<std::string>& puid,
                                                  const std::optional<std::string>& provider) {
  signInPUID(puid, BKANUtil::isEmptyString(provider) ? std::string("_adhoc") : *provider);
}

void BeaconSession::profileSignOff() { client_.dispatch.sendEvent(nullptr, Value(), 13); }

std::string BeaconSession::description() const {
  return "<BeaconSession:   observerRegistered=" + std::to_string(observerRegistered_ ? 1 : 0) +
         ", sessionStatus=" + std::to_string(sessionStatus_) + ">";
}

}  // namespace brimvale::analytics
