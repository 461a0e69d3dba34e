#pragma once
// Persistent values and counters of the reporting client, over its user defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

class BeaconConfig {
public:
  explicit BeaconConfig(BeaconClient& client) : client_(client) {}
  std::optional<foundation::Value> configureWithKey(const std::string& key) const;
  std::optional<std::string> stringWithKey(const std::string& key) const;  // text or number as text
  std::optional<std::int64_t> integerWithKey(const std::string& key) const;
  std::optional<double> doubleWithKey(const std::string& key) const;
  // Stores and saves; nothing for a null value or an empty key.
  void setConfigure(foundation::Value value, const std::string& key);
  void removeConfigureWithKey(const std::string& key);
  void incrementRequest(bool success, std::int64_t usedMs);
  void setLastPostDate();
  void accumulateCount(std::int32_t count, const std::string& key);

private:
  BeaconClient& client_;
};

// The integer at the start of a text (white space, sign, digits), 0 when there is none.
std::int64_t integerValueOf(std::string_view text);
double doubleValueOf(std::string_view text);

}  // namespace brimvale::analytics
