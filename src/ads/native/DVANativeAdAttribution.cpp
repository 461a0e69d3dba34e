/*
 * Turns the badge object an ad host sends into text, colours, durations and icon images, then
 * fetches the icons' bitmaps as a group. Each value is checked by itself, so a missing or unusable
 * one costs only that value and leaves its default. A load starts all the icons together and
 * gathers those that arrive until there are as many as were asked for. Success and failure both
 * end in one place that takes the kept completion out before using it, which is what limits a load
 * to one answer.
 */
#include "ads/native/DVANativeAdAttribution.h"

#include <cmath>

#include "ads/core/DVABounds.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

// A double and a whole number are different kinds of value, so 12.0 and 12 need a lookup each; any
// other kind counts as no number.
std::optional<double> numberIn(const foundation::Dictionary& d, const char* key) {
  if (const auto* real = dva_objectForKeyIfIsKindOf<double>(d, key)) return *real;
  if (const auto* whole = dva_objectForKeyIfIsKindOf<std::int64_t>(d, key)) return static_cast<double>(*whole);
  return std::nullopt;
}

// Milliseconds as seconds; below 50 ms (or none, or not a number) the fallback, and at most an hour.
double secondsOrDefault(const foundation::Dictionary& d, const char* key, double fallback) {
  double seconds = numberIn(d, key).value_or(0) / 1000.0;
  // The negated comparison also catches NaN, for which >= is false. 49 ms is 0.049 and takes the
  // fallback, 1500 ms goes on as 1.5.
  if (!(seconds >= 0.05)) return fallback;
  return DVABoundedNumber(std::string("the attribution's ") + key, seconds, kDVAAttributionDurationLimits, fallback);
}

// {"r", "g", "b"} of 0 to 255 and "a" of 0 to 1 (default 1); nothing without all three colours.
// The ad host sends it, so a part that is no finite number makes it no colour (the default
// stays), and a part outside its range is brought within it; both are logged.
std::optional<uikit::Color> colorIn(const foundation::Dictionary& d, const char* key) {
  // An absent colour returns before the log; a key holding something other than an object goes on
  // with no parts and is refused below.
  if (!d.contains(key)) return std::nullopt;
  const auto* object = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(d, key);
  const std::string name = std::string("the attribution's ") + key;
  auto r = object ? numberIn(*object, "r") : std::nullopt, g = object ? numberIn(*object, "g") : std::nullopt,
       b = object ? numberIn(*object, "b") : std::nullopt;
  auto a = object ? numberIn(*object, "a").value_or(1.0) : 1.0;
  if (!r || !g || !b || !std::isfinite(*r) || !std::isfinite(*g) || !std::isfinite(*b) || !std::isfinite(a)) {
    DVALogBoundOnce(name + "/not-a-colour", "Refused " + name +
                                                ": it is not a colour (\"r\", \"g\" and \"b\" from 0 to "
                                                "255, \"a\" from 0 to 1); the default colour is used.");
    return std::nullopt;
  }
  auto channel = [&](const char* part, double value, DVALimits limits) {
    return DVABoundedNumber(name + " \"" + part + "\"", value, limits, limits.least, "");
  };
  // Colours arrive as 0 to 255 but are kept as 0 to 1, so 51 becomes 0.2; opacity already has that
  // scale and is not divided.
  return uikit::Color{channel("r", *r, kDVAColorChannelLimits) / 255.0, channel("g", *g, kDVAColorChannelLimits) / 255.0,
                      channel("b", *b, kDVAColorChannelLimits) / 255.0, channel("a", a, kDVAColorAlphaLimits)};
}

}  // namespace

std::shared_ptr<DVANativeAdAttribution> DVANativeAdAttribution::initWithDictionary(
    const foundation::Dictionary* dictionary) {
  // The constructor is private, which std::make_shared could not call.
  auto attribution = std::shared_ptr<DVANativeAdAttribution>(new DVANativeAdAttribution());
  if (!dictionary) return attribution;
  const auto& d = *dictionary;
  if (const auto* text = dva_objectForKeyIfIsKindOf<std::string>(d, "text")) attribution->text_ = *text;
  attribution->iconAnimationDuration_ = secondsOrDefault(d, "animation_ms", 1.0);
  attribution->iconPresentationDuration_ = secondsOrDefault(d, "presentation_ms", 4.0);
  DVANativeAdImageAdLoaderOptions several;
  // Without this the parser stops after the first element of the array.
  several.setShouldRequestMultipleImages(true);
  std::optional<std::vector<std::shared_ptr<DVANativeAdImage>>> icons;
  // An "images" array wins even when it is empty; "image" is read only without one, wrapped in an
  // array so that both take the same path.
  if (const auto* images = dva_objectForKeyIfIsKindOf<foundation::Array>(d, "images")) {
    icons = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(*images, &several);
  } else if (const auto* image = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(d, "image")) {
    icons = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(foundation::Array{*image}, &several);
  }
  if (icons) {
    // Must be set before the load, which chooses the decoded size by it.
    for (const auto& icon : *icons) icon->setShownAsIcon(true);
    attribution->loadingImages_ = *icons;
    attribution->icons_ = *icons;
  }
  if (auto size = numberIn(d, "text_size")) {
    attribution->font_.pointSize = DVABoundedNumber("the attribution's text_size", *size, kDVAAttributionTextSizeLimits,
                                                    attribution->font_.pointSize, "pt");
  }
  if (auto color = colorIn(d, "text_color")) attribution->textColor_ = *color;
  if (auto color = colorIn(d, "bg_color")) attribution->backgroundColor_ = *color;
  return attribution;
}

void DVANativeAdAttribution::loadAssetsWithCompletionHandler(Completion completion, std::weak_ptr<const void> owner) {
  // Answered through the queue here too, so the completion never runs inside this call.
  if (loadingImages_.empty()) {
    if (completion) dispatch::main().async([completion] { completion(std::nullopt); });
    return;
  }
  // Icons from an earlier load would otherwise count towards this one's total.
  availableImages_.clear();
  assetCompletionHandler_ = std::move(completion);
  // Each callback holds the attribution, keeping it alive until its image has answered or been
  // dropped.
  auto self = shared_from_this();
  for (const auto& image : loadingImages_) {
    image->loadImageWithCompletionHandler([self, image](const std::optional<DVAError>& error) {
      if (error) {
        self->failedLoadingNativeAdImageWithError(*error);
      } else {
        self->finishedLoadingNativeAdImage(image);
      }
    },
                                          owner);
  }
}

void DVANativeAdAttribution::finishedLoadingNativeAdImage(const std::shared_ptr<DVANativeAdImage>& image) {
  availableImages_.push_back(image);
  // With three icons the first two return here and the third publishes all of them. A failed icon
  // is never added, so the total is not reached and icons_ stays as it was.
  if (availableImages_.size() != loadingImages_.size()) return;
  icons_ = availableImages_;
  callKeptCompletion(std::nullopt);
}

void DVANativeAdAttribution::failedLoadingNativeAdImageWithError(const DVAError& error) {
  callKeptCompletion(error);
}

void DVANativeAdAttribution::callKeptCompletion(const std::optional<DVAError>& error) {
  // A moved-from std::function has no specified content, so it is cleared explicitly; a second
  // failure then finds no completion and does nothing.
  Completion completion = std::move(assetCompletionHandler_);
  assetCompletionHandler_ = nullptr;
  if (completion) dispatch::main().async([completion, error] { completion(error); });
}

}  // namespace brimvale::ads
