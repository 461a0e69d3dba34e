#pragma once
// What a native ad loader is made for: its ad types, turned into native ad classes, and its
// options, at most one per option class. Checked once, when the loader is made.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::ads {

// A native ad class, by name.
using DVANativeAdClass = std::string;

// The base of every ad loader option; an option class derives from it and copies itself.
class DVAAdLoaderOptions {
public:
  virtual ~DVAAdLoaderOptions() = default;
  virtual std::shared_ptr<DVAAdLoaderOptions> copy() const { return std::make_shared<DVAAdLoaderOptions>(*this); }
  virtual std::string className() const { return "DVAAdLoaderOptions"; }
  // "<ClassName: 0x...>"
  std::string description() const;
};

class DVANativeAdImageAdLoaderOptions : public DVAAdLoaderOptions {
public:
  static constexpr long kPortrait = 1;
  static constexpr long kLandscape = 2;

  std::shared_ptr<DVAAdLoaderOptions> copy() const override {
    return std::make_shared<DVANativeAdImageAdLoaderOptions>(*this);
  }
  std::string className() const override { return "DVANativeAdImageAdLoaderOptions"; }

  bool disableImageLoading() const { return disableImageLoading_; }
  void setDisableImageLoading(bool value) { disableImageLoading_ = value; }
  bool shouldRequestMultipleImages() const { return shouldRequestMultipleImages_; }
  void setShouldRequestMultipleImages(bool value) { shouldRequestMultipleImages_ = value; }
  // 1 portrait, 2 landscape, anything else no preference.
  long preferredImageOrientation() const { return preferredImageOrientation_; }
  void setPreferredImageOrientation(long value) { preferredImageOrientation_ = value; }

  // {"native_image_orientation": "portrait" | "landscape"}, or nothing without a preference.
  std::optional<foundation::Dictionary> requestParameters() const;

private:
  bool disableImageLoading_ = false;
  bool shouldRequestMultipleImages_ = false;
  long preferredImageOrientation_ = 0;
};

class DVAAdLoaderConfiguration {
public:
  using Options = std::map<std::type_index, std::shared_ptr<DVAAdLoaderOptions>>;
  // The native ads' lookup of an ad type's class; nothing for an unknown type.
  using NativeAdClassLookup = std::function<std::optional<DVANativeAdClass>(const std::string& adType)>;

  // Nothing for an empty list of ad types or one without a native ad class. Option objects are
  // copied; a second one of the same class and a null one are logged and left out.
  static std::optional<DVAAdLoaderConfiguration> initWithAdTypesOptions(
      const std::vector<std::string>& adTypes, const std::vector<std::shared_ptr<DVAAdLoaderOptions>>& options);

  // Set by the native ads; without it no ad type has a class.
  static void setNativeAdClassLookup(NativeAdClassLookup lookup);

  const std::set<DVANativeAdClass>& adTypeClasses() const { return adTypeClasses_; }
  const std::set<std::string>& adTypes() const { return adTypes_; }
  // Nothing when no option was kept.
  const std::optional<Options>& options() const { return options_; }

private:
  DVAAdLoaderConfiguration() = default;

  std::set<DVANativeAdClass> adTypeClasses_;
  std::set<std::string> adTypes_;
  std::optional<Options> options_;
};

}  // namespace brimvale::ads
