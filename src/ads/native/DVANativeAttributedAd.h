#pragma once
// What the content and app-install formats share: the ad's images (as parsed, and those that may
// be shown), its "Ad" attribution, and how they load together with the format's main image (the
// content ad's logo, the app-install ad's icon). Main thread, as the native ad.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/native/DVANativeAd.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdImage.h"

namespace brimvale::ads {

class DVANativeAttributedAd : public DVANativeAd {
public:
  // Every ad from a response has one (its defaults when the response gives none); an ad from a
  // network's ad has none.
  const std::shared_ptr<DVANativeAdAttribution>& attribution() const { return attribution_; }
  void setAttribution(std::shared_ptr<DVANativeAdAttribution> a) { attribution_ = std::move(a); }

  // The format's own required names, and "attribution" when there is one.
  std::set<std::string> requiredAssets() const override;
  // The main image under its name, then each image under "ADDRESS:URL" (a loaded one becomes
  // available, in the order the loads end), then the attribution. With image loading off every
  // image is available at once and none is loaded.
  void loadAssetsWithCompletionHandler(Completion completion) override;

protected:
  DVANativeAttributedAd() = default;
  // From a response: image loading as `options` say, the "images" list, the attribution and the
  // overlay view.
  void initImagesAndAttribution(const foundation::Dictionary& adObject, const Options* options);
  // From a network's ad, with `images` available at once (they are not loaded again).
  void initWithNetworkAd(std::shared_ptr<DVAMediatedNativeAd> mediatedAd, const Options* options,
                         std::vector<std::shared_ptr<DVANativeAdImage>> images);
  const std::vector<std::shared_ptr<DVANativeAdImage>>& availableImages() const { return availableNativeAdImages_; }

  virtual std::set<std::string> requiredFormatAssets() const = 0;
  virtual const std::shared_ptr<DVANativeAdImage>& mainImage() const = 0;
  // "logo" or "icon".
  virtual std::string mainImageName() const = 0;

private:
  bool disableImageLoading_ = false;
  std::vector<std::shared_ptr<DVANativeAdImage>> nativeAdImages_;
  std::vector<std::shared_ptr<DVANativeAdImage>> availableNativeAdImages_;
  std::shared_ptr<DVANativeAdAttribution> attribution_;
};

}  // namespace brimvale::ads
