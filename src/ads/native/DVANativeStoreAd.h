#pragma once
// An app promotion native ad ("app install"): headline, call to action, icon, body, store, price,
// star rating, images and the "Ad" attribution. Headline, call to action and an icon are
// required; the icon and the attribution must load. Made from a response, or from a network's
// app-install ad (mediation).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/native/DVANativeAttributedAd.h"

namespace brimvale::ads {

class DVANativeStoreAd : public DVANativeAttributedAd, public DVAMediatedNativeStoreAd {
public:
  // Nothing when "headline" or "call_to_action" is missing or "app_icon" gives no image.
  static std::shared_ptr<DVANativeStoreAd> initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                     const Options* options);
  // Nothing when the network's ad is no app-install ad or lacks a headline, a call to action or
  // an icon. Its images are available at once; only an icon without a bitmap is loaded.
  static std::shared_ptr<DVANativeStoreAd> initWithMediatedNativeAdOptions(std::shared_ptr<DVAMediatedNativeAd> mediatedAd,
                                                                           const Options* options);
  std::string className() const override { return kDVANativeStoreAdClass; }

  std::optional<foundation::Dictionary> extraAssets() const override { return DVANativeAd::extraAssets(); }
  const std::optional<std::string>& headline() const override { return headline_; }
  const std::optional<std::string>& callToAction() const override { return callToAction_; }
  const std::shared_ptr<DVANativeAdImage>& icon() const override { return icon_; }
  const std::optional<std::string>& body() const override { return body_; }
  const std::optional<std::string>& store() const override { return store_; }
  const std::optional<std::string>& price() const override { return price_; }
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const override { return availableImages(); }
  // 0 for an ad from a response that gives none; a network's ad's rating as the network gave it.
  std::optional<double> starRating() const override { return starRating_; }

  std::string clickActionTemplateID() const override { return "2"; }
  void adLoaderDidReceiveAd(DVAAdLoader& loader) override;
  // {"format": 2}
  static std::optional<foundation::Dictionary> requestParametersForAdLoader(DVAAdLoader& loader);

protected:
  std::set<std::string> requiredFormatAssets() const override { return {"headline", "callToAction", "icon"}; }
  const std::shared_ptr<DVANativeAdImage>& mainImage() const override { return icon_; }
  std::string mainImageName() const override { return "icon"; }

private:
  DVANativeStoreAd() = default;

  std::optional<std::string> headline_;
  std::optional<std::string> callToAction_;
  std::shared_ptr<DVANativeAdImage> icon_;
  std::optional<std::string> body_;
  std::optional<std::string> store_;
  std::optional<std::string> price_;
  std::optional<double> starRating_;
};

}  // namespace brimvale::ads
