#include "ads/native/DVANativeArticleAd.h"

#include "ads/native/DVAAdLoader.h"

namespace brimvale::ads {

std::shared_ptr<DVANativeArticleAd> DVANativeArticleAd::initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                                  const Options* options) {
  auto headline = stringIn(adObject, "headline");
  auto body = stringIn(adObject, "body");
  if (!headline || !body) return nullptr;
  auto ad = std::shared_ptr<DVANativeArticleAd>(new DVANativeArticleAd());
  ad->DVANativeAd::initWithDictionaryOptions(adObject);
  const auto* image = imageOptions(options);
  ad->disableImageLoading_ = image && image->disableImageLoading();
  ad->headline_ = *headline;
  ad->body_ = *body;
  ad->callToAction_ = stringIn(adObject, "call_to_action");
  ad->advertiser_ = stringIn(adObject, "advertiser");
  if (const auto* list = dva_objectForKeyIfIsKindOf<foundation::Array>(adObject, "images")) {
    ad->nativeAdImages_ = DVANativeAdImage::nativeAdImagesFromImageConfigurationArray(*list, image).value_or(std::vector<std::shared_ptr<DVANativeAdImage>>{});
  }
  if (const auto* logo = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "secondary_image")) {
    ad->logo_ = DVANativeAdImage::initWithDictionary(*logo);
  }
  ad->attribution_ = DVANativeAdAttribution::initWithDictionary(
      dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "attribution"));
  ad->setMakesOverlayView(true);
  return ad;
}

std::shared_ptr<DVANativeArticleAd> DVANativeArticleAd::initWithMediatedNativeAdOptions(
    std::shared_ptr<DVAMediatedNativeAd> mediatedAd, const Options* options) {
  const auto* network = mediatedAd ? dynamic_cast<const DVAMediatedNativeArticleAd*>(mediatedAd->ad.get()) : nullptr;
  if (!network || !network->headline() || !network->body()) return nullptr;
  auto ad = std::shared_ptr<DVANativeArticleAd>(new DVANativeArticleAd());
  const auto* image = imageOptions(options);
  ad->disableImageLoading_ = image && image->disableImageLoading();
  ad->headline_ = network->headline();
  ad->body_ = network->body();
  ad->callToAction_ = network->callToAction();
  ad->advertiser_ = network->advertiser();
  ad->logo_ = network->logo();
  // The network's images are there to show as they are.
  ad->availableNativeAdImages_ = network->images();
  ad->initWithMediatedNativeAd(std::move(mediatedAd));
  return ad;
}

std::set<std::string> DVANativeArticleAd::requiredAssets() const {
  std::set<std::string> names{"headline", "body"};
  if (attribution_) names.insert("attribution");
  return names;
}

void DVANativeArticleAd::loadAssetsWithCompletionHandler(Completion completion) {
  DVANativeAd::loadAssetsWithCompletionHandler(std::move(completion));
  if (!shouldLoadAssets()) return;
  std::weak_ptr<DVANativeArticleAd> weak = std::static_pointer_cast<DVANativeArticleAd>(shared_from_this());
  loadImagesAndAttribution(
      disableImageLoading_, logo_, "logo", nativeAdImages_,
      [weak](std::shared_ptr<DVANativeAdImage> image) {
        if (auto self = weak.lock()) self->availableNativeAdImages_.push_back(std::move(image));
      },
      attribution_);
}

void DVANativeArticleAd::adLoaderDidReceiveAd(DVAAdLoader& loader) {
  auto delegate = std::dynamic_pointer_cast<DVANativeArticleAdLoaderDelegate>(loader.delegate());
  if (delegate) delegate->adLoaderDidReceiveNativeArticleAd(loader, std::static_pointer_cast<DVANativeArticleAd>(shared_from_this()));
}

std::optional<foundation::Dictionary> DVANativeArticleAd::requestParametersForAdLoader(DVAAdLoader&) {
  return foundation::Dictionary{{"format", std::int64_t{1}}};
}

}  // namespace brimvale::ads
