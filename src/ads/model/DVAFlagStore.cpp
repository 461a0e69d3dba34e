/*
 * Turns the core page's constants into typed user-defaults entries and reads entries back with a
 * fallback. storeConstants() walks the kConstants table, which decides both the names taken over
 * and the form each is stored in; a name outside the table is ignored. Writer and readers build
 * their keys with keyFor(), so they meet at the same entry. Nothing is cached here: the readers go
 * to the user defaults on each call.
 */
#include "ads/model/DVAFlagStore.h"

#include <cmath>

#include "ads/model/DVABoundedJSON.h"

namespace brimvale::ads {

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// Constants arrive in a page message; their JSON values are small.
constexpr std::size_t kMaxConstantBytes = 256 * 1024;
constexpr int kMaxConstantDepth = 8;

// How a constant's text becomes a stored value; storeConstants() has a case for each form.
enum class Form { Plain,
                  StringArray,
                  StringDictionary,
                  CommaList };

// The name is the key in the page's constants and, behind the prefix, in the user defaults.
struct Constant {
  const char* name;
  Form form;
};

// In the order in which they are written.
constexpr Constant kConstants[] = {
    {"whitelisted_ad_request_domains", Form::StringArray},
    {"clickthrough_confirm_schemes", Form::StringDictionary},
    {"dads:interstitial_ad_pool:schema", Form::CommaList},
    {"dads:interstitial_ad_pool:field_names", Form::StringDictionary},
    {"bad_ad_report_path", Form::Plain},
    {"use_cancelled_url_error", Form::Plain},
    {"as_domains", Form::Plain},
    {"iap_equivalent_classes", Form::Plain},
    {"iap_report_format", Form::Plain},
    {"iap_retry_suffix", Form::Plain},
    {"native_ad_support_url", Form::Plain},
    {"banner_prevent_autoplay", Form::Plain},
    {"web_view_cache_max_capacity", Form::Plain},
    {"ad_key_parent_view_count", Form::Plain},
    {"enable_signed_in_ads", Form::Plain},
    {"volume_view", Form::Plain},
    {"minimum_signed_in_ads_token_lifespan", Form::Plain},
    {"content_age_weight", Form::Plain},
    {"content_length_weight", Form::Plain},
    {"space_delimited_unicode_range", Form::Plain},
    {"minimum_paragraph_length", Form::Plain},
    {"maximum_shingle_count", Form::Plain},
    {"content_queue_maximum_capacity", Form::Plain},
    {"shingle_length", Form::Plain},
    {"traversal_interval", Form::Plain},
    {"character_delimited_unicode_range", Form::Plain},
    {"ltr_reporting_probability", Form::Plain},
    {"disable_interstitial_click_ping_on_click_navigation", Form::Plain},
    {"url_time_to_live", Form::Plain},
    {"maximum_retry_url_count", Form::Plain},
    {"ping_interval", Form::Plain},
    {"prefetch_experiment_id", Form::Plain},
    {"prefetch_enabled", Form::Plain},
    {"deeplinkplus_enabled", Form::Plain},
    {"dads:interstitial_ad_pool:enabled", Form::Plain},
    {"dads:interstitial_ad_pool:max_pools", Form::Plain},
    {"dads:interstitial_ad_pool:max_pool_depth", Form::Plain},
    {"dads:interstitial_ad_pool:time_limit_sec", Form::Plain},
};

// Nothing for text that is no JSON array, which leaves the old entry standing. An array without
// strings still counts: [1, "a", null] gives ["a"], and [1] gives an empty array that replaces the
// old entry.
std::optional<Value> stringArrayFromJSON(const std::string& text) {
  auto value = DVADecodeBoundedJSON(text, kMaxConstantBytes, kMaxConstantDepth);
  // Points into `value`, which therefore has to live until the loop has copied the strings.
  auto* array = value ? value->get<Array>() : nullptr;
  if (!array) return std::nullopt;
  Array strings;
  for (auto& e : *array) {
    if (e.is<std::string>()) strings.push_back(e);
  }
  return Value(std::move(strings));
}

std::optional<Value> stringDictionaryFromJSON(const std::string& text) {
  auto value = DVADecodeBoundedJSON(text, kMaxConstantBytes, kMaxConstantDepth);
  auto* object = value ? value->get<Dictionary>() : nullptr;
  if (!object) return std::nullopt;
  Dictionary strings;
  for (auto& [k, v] : *object) {
    if (v.is<std::string>()) strings[k] = v;
  }
  // Unlike an empty array, an empty result counts as nothing: {"a": 1} keeps the dictionary stored
  // before.
  if (strings.empty()) return std::nullopt;
  return Value(std::move(strings));
}

// Splits without trimming or skipping: "a,,b" gives "a", "" and "b", a trailing comma adds an
// empty last part, and empty text gives one empty part, so the list has at least one element.
Value commaList(const std::string& text) {
  Array parts;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Value(std::move(parts));
}

}  // namespace

DVAFlagStore DVAFlagStore::standard() { return DVAFlagStore(foundation::UserDefaults::standard()); }

std::string DVAFlagStore::keyFor(const std::string& name) { return kDVAFlagStorePrefix + name; }

void DVAFlagStore::storeConstants(const std::map<std::string, std::string>& constants) {
  for (const auto& constant : kConstants) {
    auto it = constants.find(constant.name);
    const std::string key = keyFor(constant.name);
    if (it == constants.end()) {
      // For a list, absence clears the entry, while the other forms keep what an earlier call
      // stored.
      if (constant.form == Form::CommaList) defaults_->remove(key);
      continue;
    }
    const std::string& text = it->second;
    std::optional<Value> value;
    switch (constant.form) {
      case Form::Plain:
        if (!text.empty()) value = Value(text);
        break;
      case Form::StringArray: value = stringArrayFromJSON(text); break;
      case Form::StringDictionary: value = stringDictionaryFromJSON(text); break;
      case Form::CommaList: value = commaList(text); break;
    }
    // Still unset here means empty plain text or JSON that could not be used.
    if (value) defaults_->set(key, std::move(*value));
  }
}

bool DVAFlagStore::contains(const std::string& name) const { return defaults_->object(keyFor(name)).has_value(); }
void DVAFlagStore::set(const std::string& name, Value value) { defaults_->set(keyFor(name), std::move(value)); }
void DVAFlagStore::remove(const std::string& name) { defaults_->remove(keyFor(name)); }

std::optional<std::string> DVAFlagStore::string(const std::string& name) const {
  return defaults_->string(keyFor(name));
}

std::int64_t DVAFlagStore::integer(const std::string& name, std::int64_t fallback) const {
  // Asking contains() first tells a missing entry from a stored 0, which is returned as 0 and not
  // replaced by the fallback.
  return contains(name) ? defaults_->integer(keyFor(name)) : fallback;
}

double DVAFlagStore::doubleValue(const std::string& name, double fallback) const {
  return contains(name) ? defaults_->doubleValue(keyFor(name)) : fallback;
}

bool DVAFlagStore::boolean(const std::string& name, bool fallback) const {
  return contains(name) ? defaults_->boolean(keyFor(name)) : fallback;
}

double DVAFlagStore::positiveInterval(const std::string& name, double fallback) const {
  double value = doubleValue(name, fallback);
  // With a fallback of 30, a stored 0, -5 or infinity gives 30 and a stored 0.5 stays 0.5. The
  // fallback itself is not checked: it comes back even if it is negative.
  return std::isfinite(value) && value > 0 ? value : fallback;
}

double DVAFlagStore::interval(const std::string& name, double fallback, DVALimits limits) const {
  double value = doubleValue(name, fallback);
  // Sorted out before the limits apply, so a stored 0 gives the fallback and is not raised to a
  // lower limit.
  if (!std::isfinite(value) || value <= 0) return fallback;
  return DVABoundedNumber(keyFor(name), value, limits, fallback);
}

std::int64_t DVAFlagStore::count(const std::string& name, std::int64_t fallback, std::int64_t maximum) const {
  std::int64_t value = integer(name, fallback);
  // Out of range means the fallback, not the nearest bound: with fallback 5 and maximum 10, a
  // stored 11 gives 5.
  return value >= 1 && value <= maximum ? value : fallback;
}

std::optional<std::vector<std::string>> DVAFlagStore::stringArray(const std::string& name) const {
  auto array = defaults_->array(keyFor(name));
  // No array is told apart from an array without strings, which gives an empty vector.
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *array) {
    if (auto* s = e.get<std::string>()) out.push_back(*s);
  }
  return out;
}

std::optional<std::map<std::string, std::string>> DVAFlagStore::stringDictionary(const std::string& name) const {
  auto dictionary = defaults_->dictionary(keyFor(name));
  if (!dictionary) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *dictionary) {
    if (auto* s = v.get<std::string>()) out[k] = *s;
  }
  return out;
}

}  // namespace brimvale::ads
