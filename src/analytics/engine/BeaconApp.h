#pragma once
// The reporting client's settings: key, channel, report policy, intervals and switches.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/NotificationCenter.h"

namespace brimvale::analytics {

class BeaconClient;

class BeaconApp {
public:
  explicit BeaconApp(BeaconClient& client);
  ~BeaconApp();

  std::optional<std::string> appid();  // falls back on the stored "appkey"
  void setAppid(std::string key);
  std::string channel() const;
  void setChannel(std::string channel);
  // The policy in force (experiment, stamp, stored values), verified; kept in the property.
  std::uint32_t reportPolicy();
  std::uint32_t verifyReportPolicy(std::int64_t policy) const;
  bool isIntegratedTestModel() const;
  double minReportInterval() const;
  double logSendInterval() const;
  void setLogSendInterval(double seconds);  // the property itself
  // The caller's interval: below 90 s refused with a console message; otherwise stored as
  // "bkcReportInterval" and the property becomes minReportInterval().
  void updateLogSendInterval(double seconds);

  bool logEnabled() const;
  void setLogEnabled(bool on);
  bool encryptEnabled() const { return encryptEnabled_; }
  void setEncryptEnabled(bool on) { encryptEnabled_ = on; }
  bool backgroundTaskEnabled() const { return backgroundTaskEnabled_; }
  void setBackgroundTaskEnabled(bool on) { backgroundTaskEnabled_ = on; }
  bool crashReportEnabled() const { return crashReportEnabled_; }
  // Turning it on installs the crash handlers (once) and the crash observer.
  void setCrashReportEnabled(bool on);
  bool appCrashedHandlerInstalled() const { return handlerInstalled_; }
  std::string appVersion() const;                  // the declared version, else CFBundleVersion
  void setAppVersion(const std::string& version);  // non-empty only
  // Desktop sessions keep running when the window loses the focus: there is no background time
  // to ask for, so this only notes that the background task is held.
  void activeBackgroundTask() {}
  std::string description();

private:
  BeaconClient& client_;
  mutable std::mutex mutex_;
  std::optional<std::string> appid_;
  std::string channel_ = "App Store";
  std::uint32_t reportPolicy_ = 0;
  double logSendInterval_ = 90;
  std::string appVersion_;
  std::atomic<bool> encryptEnabled_{false};
  std::atomic<bool> backgroundTaskEnabled_{true};
  std::atomic<bool> crashReportEnabled_{true};
  std::atomic<bool> handlerInstalled_{false};
  foundation::ObserverToken crashObserver_ = 0;
};

}  // namespace brimvale::analytics
