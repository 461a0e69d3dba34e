/*
 * Builds a store ad either from a server dictionary or from a mediation network's ad, and hands it
 * to the loader's delegate. Both ways refuse an ad without a headline, a call to action and an
 * icon before any object is made, so an existing ad has all three. The remaining fields may be
 * absent.
 */
#include "ads/native/DVANativeStoreAd.h"

#include "ads/native/DVAAdLoader.h"

namespace brimvale::ads {

std::shared_ptr<DVANativeStoreAd> DVANativeStoreAd::initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                              const Options* options) {
  auto headline = stringIn(adObject, "headline");
  auto callToAction = stringIn(adObject, "call_to_action");
  const auto* iconObject = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "app_icon");
  // An icon entry that cannot be made into an image counts as missing and makes the whole ad fail.
  auto icon = iconObject ? DVANativeAdImage::initWithDictionary(*iconObject) : nullptr;
  if (!headline || !callToAction || !icon) return nullptr;
  auto ad = std::shared_ptr<DVANativeStoreAd>(new DVANativeStoreAd());
  ad->DVANativeAd::initWithDictionaryOptions(adObject);
  ad->headline_ = *headline;
  ad->callToAction_ = *callToAction;
  ad->icon_ = std::move(icon);
  ad->body_ = stringIn(adObject, "body");
  ad->store_ = stringIn(adObject, "store");
  ad->price_ = stringIn(adObject, "price");
  // An ad that gives no rating is rated 0.
  ad->starRating_ = 0.0;
  // A number is held as either a double or a whole number, so both types are tried: 4.5 is found
  // by the first test, while 4 is found by the second and becomes 4.0.
  if (const auto* rating = dva_objectForKeyIfIsKindOf<double>(adObject, "rating")) {
    ad->starRating_ = *rating;
  } else if (const auto* whole = dva_objectForKeyIfIsKindOf<std::int64_t>(adObject, "rating")) {
    ad->starRating_ = static_cast<double>(*whole);
  }
  ad->initImagesAndAttribution(adObject, options);
  return ad;
}

std::shared_ptr<DVANativeStoreAd> DVANativeStoreAd::initWithMediatedNativeAdOptions(
    std::shared_ptr<DVAMediatedNativeAd> mediatedAd, const Options* options) {
  // Gives null for a missing mediated ad and for a network ad of another kind; both are refused
  // below.
  const auto* network = mediatedAd ? dynamic_cast<const DVAMediatedNativeStoreAd*>(mediatedAd->ad.get()) : nullptr;
  if (!network || !network->headline() || !network->callToAction() || !network->icon()) return nullptr;
  auto ad = std::shared_ptr<DVANativeStoreAd>(new DVANativeStoreAd());
  ad->headline_ = network->headline();
  ad->callToAction_ = network->callToAction();
  ad->body_ = network->body();
  ad->store_ = network->store();
  ad->price_ = network->price();
  // The network's rating is taken as it is, without the default of 0 used for dictionary ads.
  ad->starRating_ = network->starRating();
  ad->icon_ = network->icon();
  // The network pointer does not own its object; mediatedAd does. So ownership is handed on in the
  // last step, after the fields have been read.
  ad->initWithNetworkAd(std::move(mediatedAd), options, network->images());
  return ad;
}

void DVANativeStoreAd::adLoaderDidReceiveAd(DVAAdLoader& loader) {
  // A delegate without the store ad interface gives null, and the ad is then not delivered.
  auto delegate = std::dynamic_pointer_cast<DVANativeStoreAdLoaderDelegate>(loader.delegate());
  if (delegate) delegate->adLoaderDidReceiveNativeStoreAd(loader, std::static_pointer_cast<DVANativeStoreAd>(shared_from_this()));
}

// Nothing is asked of the loader here, as this format has no parameters beyond its number.
std::optional<foundation::Dictionary> DVANativeStoreAd::requestParametersForAdLoader(DVAAdLoader&) {
  return foundation::Dictionary{{"format", std::int64_t{2}}};
}

}  // namespace brimvale::ads
