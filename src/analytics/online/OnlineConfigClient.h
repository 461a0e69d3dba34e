#pragma once
// The online-parameter protocol shared by the stand-alone client (BKOnlineConfig) and the
// reporting client's own one (BeaconOnlineConfig): the throttle, the update-time check, the
// configuration request, saving a reply into the user defaults, reading the parameters back, and
// the "OnlineParamsDidLoadNotification". The two clients differ only in the hooks below.
//
// Network work runs on whatever queue the owning client uses; the notification is always posted
// on the main queue without waiting. Thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/online/OnlineConfigService.h"
#include "foundation/Value.h"

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics::online {

inline constexpr const char* kLastRequestTimeKey = "last_oc_reqest_ts";
inline constexpr const char* kIntervalKey = "oc_interval";
inline constexpr const char* kLastConfigTimeKey = "last_config_time";
inline constexpr const char* kOnlineParamsKey = "online_params";
inline constexpr const char* kParamsDidLoadNotification = "OnlineParamsDidLoadNotification";
inline constexpr std::int64_t kDefaultIntervalMinutes = 10;

// The stored parameter `key` of the "online_params" dictionary in `defaults`, as text (numbers in decimal);
// nullopt when no dictionary is stored or it has no such entry.
std::optional<std::string> storedParam(const foundation::UserDefaults& defaults, const std::string& key);

class OnlineConfigClient {
public:
  struct Options {
    foundation::UserDefaults* defaults = nullptr;  // not owned; the standard store when null
    std::optional<std::string> serviceURL;         // nullopt: the configured setting
    std::optional<std::string> houseAdURL;         // the same for BeaconOnlineConfig's house ads
    HttpLimits limits;
  };

  explicit OnlineConfigClient(const Options& options);
  virtual ~OnlineConfigClient();
  OnlineConfigClient(const OnlineConfigClient&) = delete;
  OnlineConfigClient& operator=(const OnlineConfigClient&) = delete;

  bool logEnabled() const { return logEnabled_; }
  void setLogEnabled(bool enabled) { logEnabled_ = enabled; }
  foundation::UserDefaults& defaults() const { return *defaults_; }
  // The usable service base address, or nullopt (the reason is printed once per client).
  std::optional<std::string> serviceBase() const;

  // True while the last accepted update-time reply is younger than "oc_interval" minutes (10
  // when none is stored). A stored time in the future (the clock was set back) does not count,
  // so such a clock cannot hold requests off.
  bool isThrottled() const;

  // The update-time check: asks the service whether newer parameters exist and, when they may,
  // runs fetchOnlineConfig(); ends with exactly one notification either way. Blocking.
  void checkOnlineUpdateTime();
  // The configuration request, then the notification whatever the outcome. Blocking.
  void fetchOnlineConfig();
  // Sends the configuration request to `url`; true when a reply was accepted (and handed to
  // parseConfigData).
  bool downloadOnlineConfigParams(const std::string& url);
  // Parses a configuration reply and saves it when it is a valid update.
  void parseConfigData(std::string_view body);
  // Stores "last_config_time", "online_params" and "oc_interval" of a reply whose
  // "config_update" is "Yes"; a reply with a value of the wrong kind changes nothing.
  void saveConfigure(const foundation::Dictionary& reply);

  // The stored "online_params" dictionary, logging it.
  std::optional<foundation::Dictionary> onlineConfig() const;
  std::optional<std::string> onlineConfigWithKey(const std::string& key) const;
  // Posts "OnlineParamsDidLoadNotification" on the main queue (this client as object, the stored
  // parameters as user info), without waiting. One that would arrive after this client is gone
  // is dropped: its sender could by then be another client made at the same address.
  void postOnlineParamsDidLoadNotification();

  // The request dictionaries.
  virtual foundation::Dictionary updateTimeData() const = 0;
  virtual foundation::Dictionary configureData() const = 0;

protected:
  // Console output of the client; `log` only while logging is on, `printError` as the client
  // prints its connection errors.
  virtual void log(std::string_view text) const = 0;
  virtual void printError(std::string_view text) const = 0;
  // JSON text of a request dictionary.
  virtual std::string jsonText(const foundation::Dictionary& data) const = 0;
  // The configuration request's text before deflation (the JSON text as it is by default).
  virtual std::string configureBodyText(const std::string& json) const { return json; }
  // An accepted update-time reply, before its time is stored.
  virtual void didAcceptUpdateTimeReply(const foundation::Dictionary&) {}
  // Further settings of a saved configuration reply, before the store is synchronised.
  virtual void saveExtras(const foundation::Dictionary&) {}
  // After a configuration reply has been parsed (saved or not).
  virtual void didParseConfigData() {}

  // POSTs the deflated UTF-8 text; the reply when it is accepted, else nullopt with `error` set
  // (transport failures and refused replies alike).
  std::optional<network::HttpResponse> send(const std::string& url, const std::string& text, std::string& error) const;

private:
  foundation::UserDefaults* defaults_;
  ServiceURL service_;
  HttpLimits limits_;
  std::atomic<bool> logEnabled_{false};
  mutable std::once_flag serviceReported_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // expires with this client
};

}  // namespace brimvale::analytics::online
