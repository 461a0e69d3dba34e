/*
 * Parses "vmsg" URLs into a name with text parameters, and converts rectangles to and from
 * dictionaries. Both ways of making a notification end in the name check of
 * initWithNameParameters, so an instance never starts with an empty name. The rectangle functions
 * share four keys, which must stay the same on both sides.
 */
#include "ads/model/DVANotification.h"

#include <cstdio>

#include "foundation/Text.h"

namespace brimvale::ads {

namespace {
constexpr std::string_view kScheme = "vmsg:";
}

// The length test comes first so that shorter text is refused outright. The colon is part of the
// prefix, so "vmsgs:x" doesn't match.
bool DVANotification::isNotificationURL(const std::string& url) {
  return url.size() >= kScheme.size() &&
         foundation::text::toLower(url.substr(0, kScheme.size())) == kScheme;
}

std::optional<DVANotification> DVANotification::initWithNotificationURL(const std::string& url) {
  if (!isNotificationURL(url)) return std::nullopt;
  std::string_view rest(url);
  rest.remove_prefix(kScheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return initWithNameParameters(std::string(rest),
                                dva_dictionaryFromQueryParametersAndConvertKeysToLowercase(url, false));
}

std::optional<DVANotification> DVANotification::initWithNameParameters(
    std::string name, DVANotificationParameters parameters) {
  if (name.empty()) return std::nullopt;
  return DVANotification(std::move(name), std::move(parameters));
}

std::string DVANotification::description() const {
  foundation::Dictionary shown;
  for (const auto& [key, value] : parameters_) shown[key] = foundation::Value(value);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<DVANotification: " + std::string(address) + "> name:" + name_ +
         " parameters:" + foundation::describe(foundation::Value(shown));
}

uikit::Rect DVACGRectFromDictionary(const foundation::Dictionary& dictionary, DVAError* error) {
  double values[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = dictionary.find(keys[i]);
    std::optional<double> number;
    if (it != dictionary.end()) {
      // Integers and doubles are both accepted, while text such as "12" is not. The pointer named
      // i hides the loop index only within this statement.
      if (auto* i = it->second.get<std::int64_t>()) number = static_cast<double>(*i);
      if (auto* d = it->second.get<double>()) number = *d;
    }
    if (!number) {
      // One bad value discards those already read. On success the caller's error is left
      // untouched.
      if (error)
        *error = dva_errorWithDomain("cg_rect_conversion", 1,
                                     "Invalid SDK Core rectangle " +
                                         foundation::describe(foundation::Value(dictionary)) + ".");
      return {};
    }
    values[i] = *number;
  }
  return uikit::Rect{values[0], values[1], values[2], values[3]};
}

foundation::Dictionary DVADictionaryFromCGRect(uikit::Rect rect) {
  return {{"x", foundation::Value(rect.x)},
          {"y", foundation::Value(rect.y)},
          {"width", foundation::Value(rect.width)},
          {"height", foundation::Value(rect.height)}};
}

}  // namespace brimvale::ads
