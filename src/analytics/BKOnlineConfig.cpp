/*
 * Forwards the static calls to one process-wide online client, which is created by the first call
 * that needs it. Refreshing with an empty key, asking for the key before a client exists, and
 * reading from a given store leave it uncreated.
 */
#include "analytics/BKOnlineConfig.h"

#include <atomic>

#include "analytics/online/StandaloneClient.h"

namespace brimvale::analytics {

namespace {
// Set right after the client is constructed, so appKey() can tell that none exists without
// creating one by asking.
std::atomic<bool> made{false};
}

online::StandaloneClient& BKOnlineConfig::sharedInstance() {
  // Never released: queued work may still run while the process ends.
  static online::StandaloneClient* instance = [] {
    auto* client = new online::StandaloneClient(online::OnlineConfigClient::Options{});
    made = true;
    return client;
  }();
  return *instance;
}

void BKOnlineConfig::refreshParamsWithAppKey(const std::string& appKey) {
  if (appKey.empty()) return;
  sharedInstance().refreshParamsWithAppKey(appKey);
}

std::optional<std::string> BKOnlineConfig::appKey() {
  if (!made) return std::nullopt;
  std::string key = sharedInstance().appKey();
  // A client that has no key yet reports an empty string, which callers see as no key.
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::string> BKOnlineConfig::paramForKey(const std::string& key) {
  return sharedInstance().onlineConfigWithKey(key);
}

std::optional<std::string> BKOnlineConfig::paramForKey(const std::string& key,
                                                       const foundation::UserDefaults& defaults) {
  return online::storedParam(defaults, key);
}

std::optional<foundation::Dictionary> BKOnlineConfig::paramForKey() {
  return sharedInstance().onlineConfig();
}

void BKOnlineConfig::setLogEnabled(bool enabled) { sharedInstance().setLogEnabled(enabled); }

}  // namespace brimvale::analytics
