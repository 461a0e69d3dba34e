#pragma once
// An article-like native ad ("content"): headline, body, images, logo, advertiser and the "Ad"
// attribution. A headline and a body are required; the attribution must load. Made from a
// response, or from a network's content ad (mediation).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/native/DVANativeAttributedAd.h"

namespace brimvale::ads {

class DVANativeArticleAd : public DVANativeAttributedAd, public DVAMediatedNativeArticleAd {
public:
  // Nothing when "headline" or "body" is missing.
  static std::shared_ptr<DVANativeArticleAd> initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                       const Options* options);
  // Nothing when the network's ad is no content ad or lacks a headline or a body. Its images are
  // available at once; only a logo without a bitmap is loaded.
  static std::shared_ptr<DVANativeArticleAd> initWithMediatedNativeAdOptions(std::shared_ptr<DVAMediatedNativeAd> mediatedAd,
                                                                             const Options* options);
  std::string className() const override { return kDVANativeArticleAdClass; }

  std::optional<foundation::Dictionary> extraAssets() const override { return DVANativeAd::extraAssets(); }
  const std::optional<std::string>& headline() const override { return headline_; }
  const std::optional<std::string>& body() const override { return body_; }
  // The images that may be shown: after loading, those that loaded, in the order they did.
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const override { return availableImages(); }
  const std::shared_ptr<DVANativeAdImage>& logo() const override { return logo_; }
  const std::optional<std::string>& callToAction() const override { return callToAction_; }
  const std::optional<std::string>& advertiser() const override { return advertiser_; }

  std::string clickActionTemplateID() const override { return "1"; }
  void adLoaderDidReceiveAd(DVAAdLoader& loader) override;
  // {"format": 1}
  static std::optional<foundation::Dictionary> requestParametersForAdLoader(DVAAdLoader& loader);

protected:
  std::set<std::string> requiredFormatAssets() const override { return {"headline", "body"}; }
  const std::shared_ptr<DVANativeAdImage>& mainImage() const override { return logo_; }
  std::string mainImageName() const override { return "logo"; }

private:
  DVANativeArticleAd() = default;

  std::optional<std::string> headline_;
  std::optional<std::string> body_;
  std::optional<std::string> callToAction_;
  std::shared_ptr<DVANativeAdImage> logo_;
  std::optional<std::string> advertiser_;
};

}  // namespace brimvale::ads
