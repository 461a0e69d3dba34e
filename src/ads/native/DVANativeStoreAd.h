#pragma once
// An app promotion native ad ("app install"): headline, call to action, icon, body, store, price,
// star rating, images and the "Ad" attribution. Headline, call to action and an icon are
// required; the icon and the attribution must load.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/native/DVANativeAd.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdImage.h"

namespace brimvale::ads {

class DVANativeStoreAd : public DVANativeAd {
public:
  // Nothing when "headline" or "call_to_action" is missing or "app_icon" gives no image.
  static std::shared_ptr<DVANativeStoreAd> initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                     const Options* options);
  std::string className() const override { return kDVANativeStoreAdClass; }

  const std::string& headline() const { return headline_; }
  const std::string& callToAction() const { return callToAction_; }
  const std::shared_ptr<DVANativeAdImage>& icon() const { return icon_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<std::string>& store() const { return store_; }
  const std::optional<std::string>& price() const { return price_; }
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const { return availableNativeAdImages_; }
  // 0 when the response gives none.
  double starRating() const { return starRating_; }
  const std::shared_ptr<DVANativeAdAttribution>& attribution() const { return attribution_; }
  void setAttribution(std::shared_ptr<DVANativeAdAttribution> a) { attribution_ = std::move(a); }

  std::string clickActionTemplateID() const override { return "2"; }
  std::set<std::string> requiredAssets() const override;
  void loadAssetsWithCompletionHandler(Completion completion) override;
  void adLoaderDidReceiveAd(DVAAdLoader& loader) override;
  // {"format": 2}
  static std::optional<foundation::Dictionary> requestParametersForAdLoader(DVAAdLoader& loader);

private:
  DVANativeStoreAd() = default;

  bool disableImageLoading_ = false;
  std::vector<std::shared_ptr<DVANativeAdImage>> nativeAdImages_;
  std::vector<std::shared_ptr<DVANativeAdImage>> availableNativeAdImages_;
  std::string headline_;
  std::string callToAction_;
  std::shared_ptr<DVANativeAdImage> icon_;
  std::optional<std::string> body_;
  std::optional<std::string> store_;
  std::optional<std::string> price_;
  double starRating_ = 0;
  std::shared_ptr<DVANativeAdAttribution> attribution_;
};

}  // namespace brimvale::ads
