/*
 * Prepares and loads the pictures and the attribution of an ad. One of two initializers runs
 * first: the response one fills the list of images still to load, the network one fills the list
 * of images ready to show. Loading then requests each asset by name, and each callback reports
 * success or failure under that same name.
 */
#include "ads/native/DVANativeAttributedAd.h"

#include <cstdio>

namespace brimvale::ads {

void DVANativeAttributedAd::initImagesAndAttribution(const foundation::Dictionary& adObject, const Options* options) {
  const auto* image = imageOptions(options);
  // Without image options, loading stays on.
  disableImageLoading_ = image && image->disableImageLoading();
  if (const auto* list = dva_objectForKeyIfIsKindOf<foundation::Array>(adObject, "images")) {
    // A list that yields no result counts as an empty one.
    nativeAdImages_ = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(*list, image)
                          .value_or(std::vector<std::shared_ptr<DVANativeAdImage>>{});
  }
  attribution_ =
      DVANativeAdAttribution::initWithDictionary(dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "attribution"));
  setMakesOverlayView(true);
}

void DVANativeAttributedAd::initWithNetworkAd(std::shared_ptr<DVAMediatedNativeAd> mediatedAd, const Options* options,
                                              std::vector<std::shared_ptr<DVANativeAdImage>> images) {
  const auto* image = imageOptions(options);
  disableImageLoading_ = image && image->disableImageLoading();
  // The network's images are there to show as they are.
  availableNativeAdImages_ = std::move(images);
  // nativeAdImages_ stays empty on this path, so the load step cannot add these images a second
  // time.
  initWithMediatedNativeAd(std::move(mediatedAd));
}

// A content ad with an attribution gives "attribution", "body" and "headline"; without one, only
// the last two. Its images and logo are not required.
std::set<std::string> DVANativeAttributedAd::requiredAssets() const {
  auto names = requiredFormatAssets();
  if (attribution_) names.insert("attribution");
  return names;
}

void DVANativeAttributedAd::loadAssetsWithCompletionHandler(Completion completion) {
  DVANativeAd::loadAssetsWithCompletionHandler(std::move(completion));
  if (!shouldLoadAssets()) return;
  // Callbacks hold the ad weakly, so a pending load does not keep it alive, and a result that
  // arrives after its release is dropped.
  std::weak_ptr<DVANativeAttributedAd> weak = std::static_pointer_cast<DVANativeAttributedAd>(shared_from_this());
  // One load reported under its asset name.
  auto load = [this, weak](const std::shared_ptr<DVANativeAdImage>& image, const std::string& name,
                           bool makesAvailable) {
    // Requested before the load starts, so a callback that runs at once finds its name already
    // there.
    addAssetWithNameToRequestedAssets(name);
    image->loadImageWithCompletionHandler(
        [weak, name, image, makesAvailable](const std::optional<DVAError>& error) {
          auto self = weak.lock();
          if (!self) return;
          if (error) {
            self->failedToLoadAssetWithName(name);
            return;
          }
          // Added before the finish is reported, so code reacting to the report already sees the
          // image.
          if (makesAvailable) self->availableNativeAdImages_.push_back(image);
          self->finishedLoadingAssetWithName(name);
        },
        weak);
  };
  if (!disableImageLoading_) {
    if (const auto& main = mainImage()) load(main, mainImageName(), false);
    for (const auto& image : nativeAdImages_) {
      // The address keeps names distinct when two images share a URL. A 64-bit pointer printed as
      // 0x and up to 16 digits takes 18 characters plus the terminator, within the 32 here.
      char address[32];
      std::snprintf(address, sizeof address, "%p", static_cast<const void*>(image.get()));
      load(image, std::string(address) + ":" + image->imageURL().value_or("(null)"), true);
    }
  } else {
    // The main image is neither requested nor loaded on this branch.
    for (const auto& image : nativeAdImages_) availableNativeAdImages_.push_back(image);
  }
  // Loaded even when image loading is off, since that switch covers only the ad's own images.
  if (attribution_) {
    addAssetWithNameToRequestedAssets("attribution");
    attribution_->loadAssetsWithCompletionHandler(
        [weak](const std::optional<DVAError>& error) {
          auto self = weak.lock();
          if (!self) return;
          if (error) {
            self->failedToLoadAssetWithName("attribution");
          } else {
            self->finishedLoadingAssetWithName("attribution");
          }
        },
        weak);
  }
}

}  // namespace brimvale::ads
