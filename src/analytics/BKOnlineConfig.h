#pragma once
// Online parameters: string values by key that the configuration service keeps for this
// application, fetched in the background and cached in the user defaults under "online_params",
// from where they are read on demand. A read returns what the last completed fetch stored (nothing
// before the first one); it never waits and never touches the network.
//
// The service is named by Info.plist "BrimvaleConfigURL" or the BRIMVALE_CONFIG_URL environment
// variable (https, or plain http to a loopback host); with none set nothing is fetched.
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics {

namespace online {
class StandaloneClient;
}

class BKOnlineConfig {
public:
  BKOnlineConfig() = delete;

  // The process-wide client over the standard user defaults, made on first use.
  static online::StandaloneClient& sharedInstance();

  // Starts an update for the application key (an empty key is ignored): within "oc_interval"
  // minutes (10 by default) of the last answered check only "OnlineParamsDidLoadNotification" is
  // posted on the main thread; otherwise the check is queued and this returns at once. Every
  // update ends in exactly one such notification.
  static void refreshParamsWithAppKey(const std::string& appKey);
  // The key of the last update, if there was one.
  static std::optional<std::string> appKey();

  // The cached parameter for `key` in its text form (numbers in decimal, e.g. "30"), or nullopt when
  // nothing is cached for it.
  static std::optional<std::string> paramForKey(const std::string& key);
  // The same, read from the given store.
  static std::optional<std::string> paramForKey(const std::string& key,
                                                const foundation::UserDefaults& defaults);
  // The whole cached dictionary, or nullopt when none is cached.
  static std::optional<foundation::Dictionary> paramForKey();

  // Turns the "OCLOG: " console output on or off.
  static void setLogEnabled(bool enabled);
};

}  // namespace brimvale::analytics
