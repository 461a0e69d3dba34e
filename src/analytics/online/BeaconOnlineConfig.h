#pragma once
// The reporting client's own online-configuration client. It speaks the protocol of
// OnlineConfigClient into the same user-default keys as BKOnlineConfig and, in addition, takes
// report settings from the configuration reply ("report_policy", "report_interval",
// "ad_request") and can fetch a promotional ("house") ad address.
//
// It is reached only through the reporting client's updateOnlineConfig / paramForKey; until then
// nothing of it runs. An update that finds no application key waits for
// "bkGotAppkeyNotification" and then runs once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/online/OnlineConfigClient.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::analytics::online {

inline constexpr const char* kGotAppkeyNotification = "bkGotAppkeyNotification";
inline constexpr const char* kReportPolicyKey = "report_policy";
inline constexpr const char* kReportIntervalKey = "beacon_report_interval";
inline constexpr const char* kAdRequestKey = "ad_request";

class BeaconOnlineConfig final : public OnlineConfigClient {
public:
  // What the reporting client lends this one. Members left empty fall back on: the stored
  // "appkey"; the channel "App Store"; the process-wide reporting client's application version;
  // the policies 1, 6 and 8 kept, anything else 1; nothing to do on a new report interval; a
  // queue of this client's own.
  struct Reporting {
    std::function<std::optional<std::string>()> appid;
    std::function<std::string()> channel;
    std::function<std::string()> appVersion;
    std::function<std::uint32_t(std::int64_t)> verifyReportPolicy;
    std::function<void()> reportIntervalDidChange;  // "beacon_report_interval" was stored
    dispatch::Queue* otherQueue = nullptr;          // not owned; outlives this client
  };

  BeaconOnlineConfig(const Options& options, Reporting reporting);
  ~BeaconOnlineConfig() override;  // stops observing; waits for its own queue

  // The process-wide client over the standard store and the configured services, made on first
  // use with the Reporting given to setSharedReporting() (call that before).
  static BeaconOnlineConfig& sharedInstance();
  static void setSharedReporting(Reporting reporting);

  // The throttle as BKOnlineConfig's; otherwise queues the update-time check, or, without an
  // application key, leaves the update pending until the key arrives.
  void updateOnlineConfig();
  // The key arrived: runs a pending update.
  void gotAppkey();
  bool updateOnlineConfigJobFlag() const { return pending_; }

  bool shouldGetAdURL() const;
  std::optional<std::string> adURL() const;

  // House ad: runs the configuration fetch on the caller's thread with the ad address wanted,
  // and returns the address ("" when none). Without an application key prints
  // "BKLOG: 请在 [Beacon beginWithAppKey:] 之后调用 [Beacon getAdURL]" and returns "".
  std::string fetchAdURLFromServer();
  void prepareFetchAdURL();
  void fetchAdURL();
  // The house-ad request: the reply body whatever its status; nullopt (and `error`) when none came.
  std::optional<std::string> requestAdData(const std::string& url, std::string& error) const;
  foundation::Dictionary adConfigData() const;
  void parseADData(std::string_view body);
  // The house-ad request with "ad_request" = `flag`: "" for a flag below 1, else the first of the
  // reply's "ad_urls" when "status" is 0 and "count" at least 1.
  std::string adURLWithFlag(std::int64_t flag) const;

  foundation::Dictionary updateTimeData() const override;
  foundation::Dictionary configureData() const override;

protected:
  void log(std::string_view text) const override;
  void printError(std::string_view text) const override;
  std::string jsonText(const foundation::Dictionary& data) const override;
  std::string configureBodyText(const std::string& json) const override;
  void didAcceptUpdateTimeReply(const foundation::Dictionary& reply) override;
  void saveExtras(const foundation::Dictionary& reply) override;
  void didParseConfigData() override;

private:
  std::optional<std::string> appid() const;
  std::string channel() const;
  std::string appVersion() const;
  std::int64_t adRequest() const;
  foundation::Dictionary adRequestParams(std::int64_t adRequest) const;
  // The first of "ad_urls" of a reply with "status" 0 and "count" at least 1, else "".
  std::string adURLFromReply(std::string_view body) const;

  Reporting reporting_;
  ServiceURL houseAdService_;
  HttpLimits houseAdLimits_;
  mutable std::mutex mutex_;
  bool shouldGetAdURL_ = true;
  std::optional<std::string> adURL_;
  std::atomic<bool> pending_{false};
  foundation::ObserverToken observer_ = 0;
  std::unique_ptr<dispatch::SerialQueue> ownQueue_;  // last: drained first
};

}  // namespace brimvale::analytics::online
