/*
 * Builds a content ad from a response dictionary or from a network's ad and hands it to the
 * loader's delegate. Both builders test for headline and body before they create anything, fill in
 * the text fields and the logo, then leave images and attribution to the shared base, which loads
 * them later.
 */
#include "ads/native/DVANativeArticleAd.h"

#include "ads/native/DVAAdLoader.h"

namespace brimvale::ads {

std::shared_ptr<DVANativeArticleAd> DVANativeArticleAd::initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                                  const Options* options) {
  auto headline = stringIn(adObject, "headline");
  auto body = stringIn(adObject, "body");
  if (!headline || !body) return nullptr;
  auto ad = std::shared_ptr<DVANativeArticleAd>(new DVANativeArticleAd());
  // The base name is spelled out because this class's static function of the same name hides it.
  ad->DVANativeAd::initWithDictionaryOptions(adObject);
  ad->headline_ = *headline;
  ad->body_ = *body;
  ad->callToAction_ = stringIn(adObject, "call_to_action");
  ad->advertiser_ = stringIn(adObject, "advertiser");
  // The response calls it "secondary_image", but it loads and is reported as "logo". Without it
  // logo_ stays null and the load step skips it.
  if (const auto* logo = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "secondary_image")) {
    ad->logo_ = DVANativeAdImage::initWithDictionary(*logo);
  }
  ad->initImagesAndAttribution(adObject, options);
  return ad;
}

std::shared_ptr<DVANativeArticleAd> DVANativeArticleAd::initWithMediatedNativeAdOptions(
    std::shared_ptr<DVAMediatedNativeAd> mediatedAd, const Options* options) {
  // A null mediated ad, a null ad inside it and an ad of another format all end up as a null
  // network.
  const auto* network = mediatedAd ? dynamic_cast<const DVAMediatedNativeArticleAd*>(mediatedAd->ad.get()) : nullptr;
  if (!network || !network->headline() || !network->body()) return nullptr;
  auto ad = std::shared_ptr<DVANativeArticleAd>(new DVANativeArticleAd());
  ad->headline_ = network->headline();
  ad->body_ = network->body();
  ad->callToAction_ = network->callToAction();
  ad->advertiser_ = network->advertiser();
  ad->logo_ = network->logo();
  // The network pointer is not owned. Moving mediatedAd only passes ownership to the parameter, so
  // images() can still be read whichever argument is evaluated first.
  ad->initWithNetworkAd(std::move(mediatedAd), options, network->images());
  return ad;
}

void DVANativeArticleAd::adLoaderDidReceiveAd(DVAAdLoader& loader) {
  // A delegate that is gone or does not take content ads gives null here, and the ad is then not
  // reported.
  auto delegate = std::dynamic_pointer_cast<DVANativeArticleAdLoaderDelegate>(loader.delegate());
  if (delegate) delegate->adLoaderDidReceiveNativeArticleAd(loader, std::static_pointer_cast<DVANativeArticleAd>(shared_from_this()));
}

std::optional<foundation::Dictionary> DVANativeArticleAd::requestParametersForAdLoader(DVAAdLoader&) {
  return foundation::Dictionary{{"format", std::int64_t{1}}};
}

}  // namespace brimvale::ads
