#include "ads/native/DVANativeAdAttribution.h"

#include "ads/core/DVABounds.h"
#include "ads/request/DVAAdLoaderConfiguration.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

std::optional<double> numberIn(const foundation::Dictionary& d, const char* key) {
  if (const auto* real = dva_objectForKeyIfIsKindOf<double>(d, key)) return *real;
  if (const auto* whole = dva_objectForKeyIfIsKindOf<std::int64_t>(d, key)) return static_cast<double>(*whole);
  return std::nullopt;
}

// Milliseconds as seconds; below 50 ms (or none, or not a number) the fallback, and at most an hour.
double secondsOrDefault(const foundation::Dictionary& d, const char* key, double fallback) {
  double seconds = numberIn(d, key).value_or(0) / 1000.0;
  if (!(seconds >= 0.05)) return fallback;
  return DVABoundedNumber(std::string("the attribution's ") + key, seconds, kDVAAttributionDurationLimits, fallback);
}

// {"r", "g", "b"} of 0 to 255 and "a" of 0 to 1 (default 1); nothing without all three colours.
std::optional<uikit::Color> colorIn(const foundation::Dictionary& d, const char* key) {
  const auto* object = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(d, key);
  if (!object) return std::nullopt;
  auto r = numberIn(*object, "r"), g = numberIn(*object, "g"), b = numberIn(*object, "b");
  if (!r || !g || !b) return std::nullopt;
  return uikit::Color{*r / 255.0, *g / 255.0, *b / 255.0, numberIn(*object, "a").value_or(1.0)};
}

}  // namespace

std::shared_ptr<DVANativeAdAttribution> DVANativeAdAttribution::initWithDictionary(
    const foundation::Dictionary* dictionary) {
  auto attribution = std::shared_ptr<DVANativeAdAttribution>(new DVANativeAdAttribution());
  if (!dictionary) return attribution;
  const auto& d = *dictionary;
  if (const auto* text = dva_objectForKeyIfIsKindOf<std::string>(d, "text")) attribution->text_ = *text;
  attribution->iconAnimationDuration_ = secondsOrDefault(d, "animation_ms", 1.0);
  attribution->iconPresentationDuration_ = secondsOrDefault(d, "presentation_ms", 4.0);
  DVANativeAdImageAdLoaderOptions several;
  several.setShouldRequestMultipleImages(true);
  std::optional<std::vector<std::shared_ptr<DVANativeAdImage>>> icons;
  if (const auto* images = dva_objectForKeyIfIsKindOf<foundation::Array>(d, "images")) {
    icons = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(*images, &several);
  } else if (const auto* image = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(d, "image")) {
    icons = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(foundation::Array{*image}, &several);
  }
  if (icons) {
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

void DVANativeAdAttribution::loadAssetsWithCompletionHandler(Completion completion) {
  if (loadingImages_.empty()) {
    if (completion) dispatch::main().async([completion] { completion(std::nullopt); });
    return;
  }
  availableImages_.clear();
  assetCompletionHandler_ = std::move(completion);
  auto self = shared_from_this();
  for (const auto& image : loadingImages_) {
    image->loadImageWithCompletionHandler([self, image](const std::optional<DVAError>& error) {
      if (error) {
        self->failedLoadingNativeAdImageWithError(*error);
      } else {
        self->finishedLoadingNativeAdImage(image);
      }
    });
  }
}

void DVANativeAdAttribution::finishedLoadingNativeAdImage(const std::shared_ptr<DVANativeAdImage>& image) {
  availableImages_.push_back(image);
  if (availableImages_.size() != loadingImages_.size()) return;
  icons_ = availableImages_;
  callKeptCompletion(std::nullopt);
}

void DVANativeAdAttribution::failedLoadingNativeAdImageWithError(const DVAError& error) {
  callKeptCompletion(error);
}

void DVANativeAdAttribution::callKeptCompletion(const std::optional<DVAError>& error) {
  Completion completion = std::move(assetCompletionHandler_);
  assetCompletionHandler_ = nullptr;
  if (completion) dispatch::main().async([completion, error] { completion(error); });
}

}  // namespace brimvale::ads
