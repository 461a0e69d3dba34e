#include "ads/model/DVAAdReward.h"

#include <charconv>
#include <cstdint>

namespace brimvale::ads {

std::shared_ptr<const DVAAdReward> DVAAdReward::initWithRewardTypeRewardAmount(const std::optional<std::string>& type,
                                                                               const std::optional<std::string>& amount) {
  if (!type || !amount) return nullptr;
  auto value = Decimal::parse(*amount);
  // An amount that is no number would be granted as nothing sensible: no reward instead.
  if (!value) return nullptr;
  return std::shared_ptr<const DVAAdReward>(new DVAAdReward(*type, *value, *amount));
}

std::shared_ptr<const DVAAdReward> DVAAdReward::initWithRewardDictionary(const foundation::Dictionary& dictionary) {
  std::optional<std::string> type;
  if (auto it = dictionary.find("rb_type"); it != dictionary.end()) {
    if (auto* text = it->second.get<std::string>()) type = *text;
  }
  std::optional<std::string> amount;
  if (auto it = dictionary.find("rb_amount"); it != dictionary.end()) {
    if (auto* whole = it->second.get<std::int64_t>()) {
      amount = std::to_string(*whole);
    } else if (auto* real = it->second.get<double>()) {
      // The shortest text that reads back as the same number, without an exponent, so that 0.1
      // stays 0.1 (a NaN or an infinity gives text that is no decimal, hence no reward).
      char buffer[400];
      auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real, std::chars_format::fixed);
      if (error == std::errc()) amount.emplace(buffer, end);
    }
  }
  return initWithRewardTypeRewardAmount(type, amount);
}

}  // namespace brimvale::ads
