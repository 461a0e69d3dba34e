/*
 * Turns the parsed mediation response into a DVAMConfig holding settings, ping templates and one
 * DVAMAdNetworkConfig per accepted network entry. Parsing takes the ad type and settings first,
 * then walks the networks in response order, and each network picks its adapter class from the
 * registry while it is being built. Two kinds of error come out of that step: a data error rejects
 * the whole response, while an adapter error is only logged and the network stays in the list.
 * Most optional fields that are absent keep their default or stay empty. Texts from the ad host
 * are escaped before they go into the adapter messages that are logged.
 */
#include "ads/mediation/DVAMConfig.h"

#include <cmath>
#include <map>

#include "ads/core/DVABounds.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVALog.h"
#include "foundation/Text.h"

namespace brimvale::ads {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// An ad host's value for a console line: every text in it, keys and nested values included,
// escaped (DVAEscapedForConsole).
Value adapterListForConsole(const Value& value) {
  // Recursion ends at texts and at values that are neither array nor dictionary, which are
  // returned unchanged because they carry no text to escape.
  if (const auto* text = value.get<std::string>()) return Value(DVAEscapedForConsole(*text));
  if (const auto* array = value.get<Array>()) {
    Array out;
    out.reserve(array->size());
    for (const Value& item : *array) out.push_back(adapterListForConsole(item));
    return Value(std::move(out));
  }
  if (const auto* dictionary = value.get<Dictionary>()) {
    Dictionary out;
    for (const auto& [key, item] : *dictionary) out[DVAEscapedForConsole(key)] = adapterListForConsole(item);
    return Value(std::move(out));
  }
  return value;
}

// Copies the value out, so the result doesn't depend on the lifetime of the response dictionary. A
// value of another type counts as absent instead of failing the parse.
template <class T>
std::optional<T> typed(const Dictionary& d, const char* key) {
  if (const T* value = dva_objectForKeyIfIsKindOf<T>(d, key)) return *value;
  return std::nullopt;
}

// A number, a boolean or a numeric text, as the response may give a number.
// A list of ping templates, capped: each entry becomes a request at an impression, a click or a
// no-fill, for every network of the response.
std::optional<Array> pingTemplates(const Dictionary& d, const char* key) {
  auto list = typed<Array>(d, key);
  if (list) {
    // The key goes into the label given to DVABoundedCount, so each capped list can be told apart.
    // The resize then keeps the entries at the front of the list and drops the tail.
    const auto kept = DVABoundedCount(std::string("\"") + key + "\" ping templates of a mediation response",
                                      static_cast<std::int64_t>(list->size()), kDVAMMaximumPingTemplates);
    list->resize(static_cast<std::size_t>(kept));
  }
  return list;
}

// Nothing is returned for a missing key or for a null, array or dictionary, which lets callers
// keep their default. For example 30, 30.0 and true give 30.0, 30.0 and 1.0.
std::optional<double> doubleValue(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  const Value& v = it->second;
  if (auto* i = v.get<std::int64_t>()) return static_cast<double>(*i);
  if (auto* x = v.get<double>()) return *x;
  if (auto* b = v.get<bool>()) return *b ? 1.0 : 0.0;
  if (auto* s = v.get<std::string>()) return foundation::text::doubleValue(*s);
  return std::nullopt;
}

std::optional<std::int64_t> integerValue(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  const Value& v = it->second;
  if (auto* i = v.get<std::int64_t>()) return *i;
  // Infinity and NaN have no integer value, so they are refused before the cast. The cast drops
  // the fraction: 3.9 becomes 3.
  if (auto* x = v.get<double>()) return std::isfinite(*x) ? std::optional<std::int64_t>(static_cast<std::int64_t>(*x)) : std::nullopt;
  if (auto* b = v.get<bool>()) return *b ? 1 : 0;
  if (auto* s = v.get<std::string>()) return foundation::text::integerValue(*s);
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

}  // namespace

// ---- network configuration ----

std::shared_ptr<DVAMAdNetworkConfig> DVAMAdNetworkConfig::initWithDictionaryError(const Dictionary& dictionary,
                                                                                  std::optional<DVARequestError>* error) {
  // The ID is the one field a network can't do without. Returning null with a data error here
  // makes parseConfigError give up the whole response, not just this entry.
  auto it = dictionary.find("id");
  if (it == dictionary.end()) {
    if (error) {
      *error = DVARequestError::errorWithCodeCustomMessage(
          kDVAErrorMediationDataError, "The DaRaz Mediation response was invalid: An ad network config has no network ID.");
    }
    return nullptr;
  }
  std::shared_ptr<DVAMAdNetworkConfig> config(new DVAMAdNetworkConfig);
  // The ID is kept as text whichever way it was sent, so 42 and "42" both become "42". Types other
  // than text, integer and double, a boolean included, are refused below.
  if (auto* text = it->second.get<std::string>()) {
    config->networkID_ = *text;
  } else if (auto* integer = it->second.get<std::int64_t>()) {
    config->networkID_ = std::to_string(*integer);
  } else if (auto* number = it->second.get<double>()) {
    config->networkID_ = DVAStringFromDouble(*number);
  } else {
    if (error) {
      *error = DVARequestError::errorWithCodeCustomMessage(
          kDVAErrorMediationDataError,
          "The DaRaz Mediation response was invalid: An ad network config has an invalid network ID.");
    }
    return nullptr;
  }
  config->credentials_ = typed<Dictionary>(dictionary, "data");
  config->extras_ = typed<Dictionary>(dictionary, "extras");
  config->ad_ = typed<Dictionary>(dictionary, "ad");
  // Kept as the raw value, whatever its type, unlike the typed fields around it.
  if (auto a = dictionary.find("allocation_id"); a != dictionary.end()) config->allocationID_ = a->second;
  config->impressionURLs_ = pingTemplates(dictionary, "imp_urls");
  config->clickURLs_ = pingTemplates(dictionary, "clickurl");
  config->videoStartURLs_ = pingTemplates(dictionary, "video_start_urls");
  config->rewardedUserURLs_ = pingTemplates(dictionary, "video_complete_urls");
  config->adLoaderOptions_ = typed<Dictionary>(dictionary, "ad_loader_options");
  config->htmlTemplate_ = typed<std::string>(dictionary, "html_template");
  config->adBaseURL_ = typed<std::string>(dictionary, "ad_base_url");
  config->templateIDs_ = typed<Array>(dictionary, "template_ids");
  config->assets_ = typed<Dictionary>(dictionary, "assets");
  config->adapterList_ = typed<Array>(dictionary, "adapters");

  // The first usable class wins; classes written against the old interface are only named.
  std::vector<std::string> oldAPI;
  auto& registry = DVAMAdapterRegistry::sharedInstance();
  // Names are tried in the order of the response. An unregistered name is passed over, an
  // old-interface class is remembered for the message, and a class that fails the second check is
  // skipped silently. With names A (unregistered), B (old) and C (usable), C is chosen and B is
  // reported; names after C are never looked at.
  for (const auto& name : config->adapterNames()) {
    auto adapterClass = registry.classNamed(name);
    if (!adapterClass) continue;
    if (!DVAMAdNetworkAdapterChecks::classImplementsCurrentAdapterAPI(*adapterClass)) {
      oldAPI.push_back(name);
      continue;
    }
    if (DVAMAdNetworkAdapterChecks::classIsAdapterClass(*adapterClass)) {
      config->adapterClass_ = std::move(adapterClass);
      break;
    }
  }
  if (!oldAPI.empty()) {
    // Escaped only now, after the registry lookups, which need the names exactly as they were
    // sent.
    for (std::string& name : oldAPI) name = DVAEscapedForConsole(name);
    std::string names = joined(oldAPI, ", ");
    std::string tail = config->adapterClass_ ? "" : " No valid adapters found for this ad network.";
    std::string message = oldAPI.size() == 1
                              ? "Ad network adapter " + names + " implements an old API. Please update the adapter." + tail
                              : "Ad network adapters (" + names + ") implement an old API. Please update the adapters." + tail;
    // The error is set even when a usable class was found further down the list. A non-null result
    // together with an error is therefore a normal outcome, and callers must look at the code to
    // tell it from a failure.
    if (error) *error = DVARequestError::errorWithCodeCustomMessage(kDVAErrorMediationAdapterError, message);
  } else if (!config->adapterClass_) {
    // The list keeps its printed layout; every text in it, however deeply nested, comes from the
    // ad host and is escaped.
    std::string list = "(null)";
    if (config->adapterList_) list = foundation::describe(adapterListForConsole(Value(*config->adapterList_)));
    if (error) {
      *error = DVARequestError::errorWithCodeCustomMessage(
          kDVAErrorMediationAdapterError,
          "Cannot find an ad network adapter with the name(s): " + list +
              ". Remember to link all required ad network adapters and SDKs, and set -ObjC in the 'Other Linker "
              "Flags' setting of your build target.");
    }
  }
  // The adapter class may still be null here, so whoever uses the configuration must check for it.
  return config;
}

std::vector<std::string> DVAMAdNetworkConfig::adapterNames() const {
  std::vector<std::string> names;
  if (!adapterList_) return names;
  for (const auto& element : *adapterList_) {
    // Entries that aren't texts are left out, so the result can be shorter than the adapter list.
    if (auto* name = element.get<std::string>()) names.push_back(*name);
  }
  return names;
}

std::optional<std::string> DVAMAdNetworkConfig::adapterClassName() const {
  if (!adapterClass_) return std::nullopt;
  return adapterClass_->name;
}

std::optional<Value> DVAMAdNetworkConfig::publisherID() const {
  if (!credentials_) return std::nullopt;
  auto it = credentials_->find("pubid");
  if (it == credentials_->end()) return std::nullopt;
  return it->second;
}

std::string DVAMAdNetworkConfig::description() const {
  std::string data;
  if (auto pubid = publisherID()) {
    data = foundation::describe(*pubid);
  } else {
    data = credentials_ ? foundation::describe(Value(*credentials_)) : "(null)";
  }
  return "networkID:" + networkID_ + " adapter:" + adapterClassName().value_or("(null)") + " data:" + data;
}

// ---- the response ----

std::shared_ptr<DVAMConfig> DVAMConfig::initWithAppKeyConfigDictError(std::string appKey, const Value& config,
                                                                      std::optional<DVARequestError>* error) {
  std::shared_ptr<DVAMConfig> result(new DVAMConfig(std::move(appKey)));
  static const Dictionary empty;
  // A response that isn't a dictionary is parsed as an empty one. It then has no network list and
  // fails with the same data error as a dictionary without one.
  const Dictionary* dictionary = config.get<Dictionary>();
  if (!result->parseConfigError(dictionary ? *dictionary : empty, error)) return nullptr;
  return result;
}

DVAAdType DVAMConfig::adTypeFromString(const std::optional<std::string>& text) {
  static const std::map<std::string, DVAAdSize> sizes{
      {"banner", kDVAAdSizeBanner}, {"largebanner", kDVAAdSizeLargeBanner}, {"mrec", kDVAAdSizeMediumRectangle}, {"fullbanner", kDVAAdSizeFullBanner}, {"leaderboard", kDVAAdSizeLeaderboard}, {"skyscraper", kDVAAdSizeSkyscraper}};
  if (text == "interstitial") return DVAAdType::interstitialAdType();
  if (text) {
    if (auto it = sizes.find(*text); it != sizes.end()) return DVAAdType::bannerAdTypeForSize(it->second);
  }
  // A missing or unknown type becomes a banner with the invalid size, not a parse error;
  // "interstitial" was already handled above because it has no entry in the size table.
  return DVAAdType::bannerAdTypeForSize(kDVAAdSizeInvalid);
}

DVAAdType DVAMConfig::peekAdTypeFromConfig(const Dictionary& config) {
  return adTypeFromString(typed<std::string>(config, "ad_type"));
}

bool DVAMConfig::parseConfigError(const Dictionary& config, std::optional<DVARequestError>* error) {
  adType_ = peekAdTypeFromConfig(config);
  if (auto* settings = dva_objectForKeyIfIsKindOf<Dictionary>(config, "settings")) parseSettingsConfig(*settings);
  if (auto it = config.find("qdata"); it != config.end()) qdata_ = it->second;
  const Array* networks = dva_objectForKeyIfIsKindOf<Array>(config, "ad_networks");
  if (!networks) {
    if (error) *error = DVARequestError::errorWithCode(kDVAErrorMediationDataError);
    return false;
  }
  // The cap is applied to the raw entries, so entries skipped below for not being dictionaries
  // still use up places.
  const auto kept = static_cast<std::size_t>(DVABoundedCount(
      "ad networks of a mediation response", static_cast<std::int64_t>(networks->size()), kDVAMMaximumAdNetworks));
  for (std::size_t i = 0; i < kept; ++i) {
    const Dictionary* entry = (*networks)[i].get<Dictionary>();
    if (!entry) continue;
    // Declared inside the loop so that one network's adapter error can't be taken for the next
    // one's.
    std::optional<DVARequestError> networkError;
    auto network = DVAMAdNetworkConfig::initWithDictionaryError(*entry, &networkError);
    // Added before the error is examined: a network with only an adapter error stays in the list,
    // even when it has no adapter class.
    if (network) adNetworkConfigs_.push_back(network);
    if (!networkError) continue;
    if (networkError->code() == kDVAErrorMediationAdapterError) {
      DVALogger::sharedInstance().logPublicMessageVerbatim(networkError->localizedDescription().value_or(""));
      continue;
    }
    // Networks already added don't matter at this point, because a false result makes the caller
    // drop the half-filled configuration.
    if (error) *error = networkError;
    return false;
  }
  return true;
}

void DVAMConfig::parseSettingsConfig(const Dictionary& settings) {
  if (auto refresh = doubleValue(settings, "refresh")) setRefreshInterval(*refresh);
  // Milliseconds become seconds, so 15000 gives 15.0. No range is enforced here;
  // DVAMBoundedAdNetworkTimeout applies it when the time-out is used.
  if (auto timeout = doubleValue(settings, "ad_network_timeout_millis")) adNetworkTimeout_ = *timeout / 1000.0;
  // The unsigned cast checks both ends at once: -1 turns into a huge number and fails the test, so
  // only 0 to 8 replace the default.
  if (auto animation = integerValue(settings, "ad_transition_anim"); animation && static_cast<std::uint64_t>(*animation) <= 8) {
    bannerAnimationType_ = static_cast<long>(*animation);
  }
  // Each list is replaced only when the response has it as an array. An empty array still counts
  // and replaces the default.
  if (auto urls = pingTemplates(settings, "imp_urls")) impressionURLs_ = std::move(urls);
  if (auto urls = pingTemplates(settings, "click_urls")) clickURLs_ = std::move(urls);
  if (auto urls = pingTemplates(settings, "nofill_urls")) noFillURLs_ = std::move(urls);
  if (auto rewards = typed<Array>(settings, "rewards")) rewards_ = std::move(rewards);
}

void DVAMConfig::setRefreshInterval(double seconds) {
  // An interval of 30000 seconds or more becomes 0, so 29999 is kept and 30000 is not. NaN needs
  // its own test because it would fail the comparison and be stored.
  refreshInterval_ = (std::isnan(seconds) || seconds >= 30000) ? 0 : seconds;
}

std::string DVAMConfig::description() const {
  std::string networks = "(";
  for (std::size_t i = 0; i < adNetworkConfigs_.size(); ++i) {
    networks += (i ? ",\n    " : "\n    ") + adNetworkConfigs_[i]->description();
  }
  networks += "\n)";
  return "<DVAMConfig>:\nqdata:" + (qdata_ ? foundation::describe(*qdata_) : std::string("(null)")) +
         " adTypeString:" + adType_.description() + " refresh:" + std::to_string(refreshInterval_) +
         " transition:" + std::to_string(bannerAnimationType_) + " ad_networks:" + networks;
}

}  // namespace brimvale::ads
