#pragma once
// Online parameters: string values by key, fetched from the configuration service and cached in
// the user defaults under "online_params".
#include <optional>
#include <string>

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics {

class BKOnlineConfig {
public:
  BKOnlineConfig() = delete;
  // Keeps the application key for the parameter updates; an empty key is ignored.
  static void refreshParamsWithAppKey(const std::string& appKey);
  static std::optional<std::string> appKey();

  // The cached parameter for `key` in its text form, or nullopt when nothing is cached for it.
  // Synchronous; never touches the network.
  static std::optional<std::string> paramForKey(const std::string& key);
  // The same, read from the given store.
  static std::optional<std::string> paramForKey(const std::string& key,
                                                const foundation::UserDefaults& defaults);
};

}  // namespace brimvale::analytics
