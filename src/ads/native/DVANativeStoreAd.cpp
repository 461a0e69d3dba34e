#include "ads/native/DVANativeStoreAd.h"

#include "ads/native/DVAAdLoader.h"

namespace brimvale::ads {

std::shared_ptr<DVANativeStoreAd> DVANativeStoreAd::initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                              const Options* options) {
  auto headline = stringIn(adObject, "headline");
  auto callToAction = stringIn(adObject, "call_to_action");
  const auto* iconObject = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "app_icon");
  auto icon = iconObject ? DVANativeAdImage::initWithDictionary(*iconObject) : nullptr;
  if (!headline || !callToAction || !icon) return nullptr;
  auto ad = std::shared_ptr<DVANativeStoreAd>(new DVANativeStoreAd());
  ad->DVANativeAd::initWithDictionaryOptions(adObject);
  const auto* image = imageOptions(options);
  ad->disableImageLoading_ = image && image->disableImageLoading();
  ad->headline_ = *headline;
  ad->callToAction_ = *callToAction;
  ad->icon_ = std::move(icon);
  ad->body_ = stringIn(adObject, "body");
  ad->store_ = stringIn(adObject, "store");
  ad->price_ = stringIn(adObject, "price");
  if (const auto* rating = dva_objectForKeyIfIsKindOf<double>(adObject, "rating")) {
    ad->starRating_ = *rating;
  } else if (const auto* whole = dva_objectForKeyIfIsKindOf<std::int64_t>(adObject, "rating")) {
    ad->starRating_ = static_cast<double>(*whole);
  }
  if (const auto* list = dva_objectForKeyIfIsKindOf<foundation::Array>(adObject, "images")) {
    ad->nativeAdImages_ = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(*list, image).value_or(std::vector<std::shared_ptr<DVANativeAdImage>>{});
  }
  ad->attribution_ = DVANativeAdAttribution::initWithDictionary(
      dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "attribution"));
  ad->setMakesOverlayView(true);
  return ad;
}

std::shared_ptr<DVANativeStoreAd> DVANativeStoreAd::initWithMediatedNativeAdOptions(
    std::shared_ptr<DVAMediatedNativeAd> mediatedAd, const Options* options) {
  const auto* network = mediatedAd ? dynamic_cast<const DVAMediatedNativeStoreAd*>(mediatedAd->ad.get()) : nullptr;
  if (!network || !network->headline() || !network->callToAction() || !network->icon()) return nullptr;
  auto ad = std::shared_ptr<DVANativeStoreAd>(new DVANativeStoreAd());
  const auto* image = imageOptions(options);
  ad->disableImageLoading_ = image && image->disableImageLoading();
  ad->headline_ = network->headline();
  ad->callToAction_ = network->callToAction();
  ad->body_ = network->body();
  ad->store_ = network->store();
  ad->price_ = network->price();
  ad->starRating_ = network->starRating();
  ad->icon_ = network->icon();
  // The network's images are there to show as they are.
  ad->availableNativeAdImages_ = network->images();
  ad->initWithMediatedNativeAd(std::move(mediatedAd));
  return ad;
}

std::set<std::string> DVANativeStoreAd::requiredAssets() const {
  std::set<std::string> names{"headline", "callToAction", "icon"};
  if (attribution_) names.insert("attribution");
  return names;
}

void DVANativeStoreAd::loadAssetsWithCompletionHandler(Completion completion) {
  DVANativeAd::loadAssetsWithCompletionHandler(std::move(completion));
  if (!shouldLoadAssets()) return;
  std::weak_ptr<DVANativeStoreAd> weak = std::static_pointer_cast<DVANativeStoreAd>(shared_from_this());
  loadImagesAndAttribution(
      disableImageLoading_, icon_, "icon", nativeAdImages_,
      [weak](std::shared_ptr<DVANativeAdImage> image) {
        if (auto self = weak.lock()) self->availableNativeAdImages_.push_back(std::move(image));
      },
      attribution_);
}

void DVANativeStoreAd::adLoaderDidReceiveAd(DVAAdLoader& loader) {
  auto delegate = std::dynamic_pointer_cast<DVANativeStoreAdLoaderDelegate>(loader.delegate());
  if (delegate) delegate->adLoaderDidReceiveNativeStoreAd(loader, std::static_pointer_cast<DVANativeStoreAd>(shared_from_this()));
}

std::optional<foundation::Dictionary> DVANativeStoreAd::requestParametersForAdLoader(DVAAdLoader&) {
  return foundation::Dictionary{{"format", std::int64_t{2}}};
}

}  // namespace brimvale::ads
