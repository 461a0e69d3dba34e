/*
 * Turns a list of ad type names and option objects into one checked configuration. The names go
 * through a process-wide lookup that must be installed beforehand, and a single name without a
 * class rejects the whole configuration. Options are more lenient: an unusable one is logged and
 * skipped while the rest are kept.
 */
#include "ads/request/DVAAdLoaderConfiguration.h"

#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "ads/core/DVALog.h"

namespace brimvale::ads {

namespace {

std::mutex gLookupMutex;
DVAAdLoaderConfiguration::NativeAdClassLookup gLookup;

// Hands out a copy, so the callback runs after the lock is released and may itself install another
// lookup without deadlocking.
DVAAdLoaderConfiguration::NativeAdClassLookup lookup() {
  std::lock_guard lock(gLookupMutex);
  return gLookup;
}

}  // namespace

std::string DVAAdLoaderOptions::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + ">";
}

std::optional<foundation::Dictionary> DVANativeAdImageAdLoaderOptions::requestParameters() const {
  switch (preferredImageOrientation_) {
    case kPortrait: return foundation::Dictionary{{"native_image_orientation", "portrait"}};
    case kLandscape: return foundation::Dictionary{{"native_image_orientation", "landscape"}};
    default: return std::nullopt;
  }
}

void DVAAdLoaderConfiguration::setNativeAdClassLookup(NativeAdClassLookup lookup) {
  std::lock_guard lock(gLookupMutex);
  gLookup = std::move(lookup);
}

std::optional<DVAAdLoaderConfiguration> DVAAdLoaderConfiguration::initWithAdTypesOptions(
    const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options) {
  if (adTypes.empty()) return std::nullopt;
  DVAAdLoaderConfiguration configuration;
  // Fetched once, so one lookup judges the whole list even if another is installed meanwhile.
  const auto classFor = lookup();
  for (const auto& adType : adTypes) {
    auto adClass = classFor ? classFor(adType) : std::nullopt;
    if (!adClass) return std::nullopt;
    // Two ad types may map to one class, so this set can end up smaller than adTypes_.
    configuration.adTypeClasses_.insert(*adClass);
    configuration.adTypes_.insert(adType);
  }
  Options kept;
  for (const auto& option : options) {
    if (!option) {
      DVALogger::sharedInstance().logPublicMessage("Invalid ad loader option will be ignored ((null)).");
      continue;
    }
    const DVAAdLoaderOptions& given = *option;
    // typeid on a reference to a polymorphic object gives its dynamic type, so a base option and
    // an image option get separate keys, while a second image option meets the first one's key.
    const std::type_index key(typeid(given));
    if (kept.contains(key)) {
      DVALogger::sharedInstance().logPublicMessage("Options already provided for " + option->className() +
                                                   ". Ignoring option object (" + option->description() + ").");
      continue;
    }
    // An option class that doesn't override copy() would be stored here as a plain base object
    // under its own class's key.
    kept.emplace(key, option->copy());
  }
  if (!kept.empty()) configuration.options_ = std::move(kept);
  return configuration;
}

}  // namespace brimvale::ads
