#pragma once
// An article-like native ad ("content"): headline, body, images, logo, advertiser and the "Ad"
// attribution. A headline and a body are required; the attribution must load.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/native/DVANativeAd.h"
#include "ads/native/DVANativeAdAttribution.h"
#include "ads/native/DVANativeAdImage.h"

namespace brimvale::ads {

class DVANativeArticleAd : public DVANativeAd {
public:
  // Nothing when "headline" or "body" is missing.
  static std::shared_ptr<DVANativeArticleAd> initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                       const Options* options);
  std::string className() const override { return kDVANativeArticleAdClass; }

  const std::string& headline() const { return headline_; }
  const std::string& body() const { return body_; }
  // The images that may be shown: after loading, those that loaded, in the order they did.
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const { return availableNativeAdImages_; }
  const std::shared_ptr<DVANativeAdImage>& logo() const { return logo_; }
  const std::optional<std::string>& callToAction() const { return callToAction_; }
  const std::optional<std::string>& advertiser() const { return advertiser_; }
  const std::shared_ptr<DVANativeAdAttribution>& attribution() const { return attribution_; }
  void setAttribution(std::shared_ptr<DVANativeAdAttribution> a) { attribution_ = std::move(a); }

  std::string clickActionTemplateID() const override { return "1"; }
  std::set<std::string> requiredAssets() const override;
  void loadAssetsWithCompletionHandler(Completion completion) override;
  void adLoaderDidReceiveAd(DVAAdLoader& loader) override;
  // {"format": 1}
  static std::optional<foundation::Dictionary> requestParametersForAdLoader(DVAAdLoader& loader);

private:
  DVANativeArticleAd() = default;

  bool disableImageLoading_ = false;
  std::vector<std::shared_ptr<DVANativeAdImage>> nativeAdImages_;
  std::vector<std::shared_ptr<DVANativeAdImage>> availableNativeAdImages_;
  std::string headline_;
  std::string body_;
  std::optional<std::string> callToAction_;
  std::shared_ptr<DVANativeAdImage> logo_;
  std::optional<std::string> advertiser_;
  std::shared_ptr<DVANativeAdAttribution> attribution_;
};

}  // namespace brimvale::ads
