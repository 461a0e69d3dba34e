#include "analytics/BKOnlineConfig.h"

#include <mutex>

#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

namespace {
constexpr const char* kOnlineParamsKey = "online_params";
std::mutex mutex;
std::optional<std::string> refreshKey;
}  // namespace

void BKOnlineConfig::refreshParamsWithAppKey(const std::string& appKey) {
  if (appKey.empty()) return;
  std::lock_guard lock(mutex);
  refreshKey = appKey;
}

std::optional<std::string> BKOnlineConfig::appKey() {
  std::lock_guard lock(mutex);
  return refreshKey;
}

std::optional<std::string> BKOnlineConfig::paramForKey(const std::string& key) {
  return paramForKey(key, foundation::UserDefaults::standard());
}

std::optional<std::string> BKOnlineConfig::paramForKey(const std::string& key,
                                                       const foundation::UserDefaults& defaults) {
  auto params = defaults.dictionary(kOnlineParamsKey);
  if (!params) return std::nullopt;
  auto it = params->find(key);
  if (it == params->end() || it->second.isNull()) return std::nullopt;
  return foundation::describe(it->second);
}

}  // namespace brimvale::analytics
