#pragma once
// What a rewarded ad grants: a type ("coins") and an amount. The amount keeps the text it came as
// and its exact decimal value, so a reward never picks up a binary fraction. A reward exists only
// with both a type and an amount: the makers give null otherwise.
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"
#include "storekit/StoreKit.h"

namespace brimvale::ads {

class DVAAdReward {
public:
  using Decimal = storekit::Decimal;

  // Null without a type, without an amount, or with an amount text that is no decimal number.
  static std::shared_ptr<const DVAAdReward> initWithRewardTypeRewardAmount(const std::optional<std::string>& type,
                                                                           const std::optional<std::string>& amount);
  // "rb_type" (a string) and "rb_amount" (a number); null when either is missing or of another kind.
  static std::shared_ptr<const DVAAdReward> initWithRewardDictionary(const foundation::Dictionary& dictionary);

  const std::string& type() const { return type_; }
  const Decimal& amount() const { return amount_; }
  // As the creative wrote it ("10", "2.50").
  const std::string& amountText() const { return amountText_; }

private:
  DVAAdReward(std::string type, Decimal amount, std::string amountText)
      : type_(std::move(type)), amount_(amount), amountText_(std::move(amountText)) {}

  std::string type_;
  Decimal amount_;
  std::string amountText_;
};

}  // namespace brimvale::ads
