#pragma once
// A native ad of a template the publisher defined: named text and image assets. Its required
// images must fit the images cap of a native ad and load; a click on an asset may be handled by
// the publisher's own callback, which the native-ads page triggers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/native/DVANativeAd.h"
#include "ads/native/DVANativeAdImage.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::ads {

// Posted by the native-ads page when a click with a custom handler has been recorded.
inline constexpr const char* kDVANativeAdCustomClickNotification = "nativeAdCustomClick";
// A pending click handler whose page never answers is dropped after this, so later clicks work.
inline constexpr std::chrono::milliseconds kDVANativeAdCustomClickTimeout{10000};

class DVANativeCustomTemplateAd : public DVANativeAd {
public:
  using ClickHandler = std::function<void()>;

  // Nothing when "custom_template_id" is neither a text nor a number.
  static std::shared_ptr<DVANativeCustomTemplateAd> initWithDictionaryOptions(const foundation::Dictionary& adObject,
                                                                              const Options* options);
  ~DVANativeCustomTemplateAd() override;
  std::string className() const override { return kDVANativeCustomTemplateAdClass; }

  const std::string& templateID() const { return templateID_; }
  // Sorted without regard to case.
  std::vector<std::string> availableAssetKeys() const;
  std::shared_ptr<DVANativeAdImage> imageForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  // "<DVANativeCustomTemplateAd: 0x..., availableAssetKeys:[a, b]>"
  std::string description() const;

  // An unknown key, or a second click while one with a handler is pending, is logged and dropped.
  // Without a handler the click is the player's press on the ad (the publisher draws it), and
  // the page may open the asset's landing page with it; with one, the handler is the action.
  void performClickOnAssetWithKeyCustomClickHandler(const std::string& key, ClickHandler handler);
  void setCustomClickTimeout(std::chrono::milliseconds timeout) { customClickTimeout_ = timeout; }
  void setSlot(std::shared_ptr<DVASlot> slot) override;

  bool hasValidConfigurationForRequestParameters(const foundation::Dictionary* parameters) const override;
  std::string clickActionTemplateID() const override { return "3"; }
  std::set<std::string> requiredAssets() const override;
  void loadAssetsWithCompletionHandler(Completion completion) override;
  void adLoaderDidReceiveAd(DVAAdLoader& loader) override;
  // {"format": 3, "custom_template_ids": [...]} from the loader's delegate.
  static std::optional<foundation::Dictionary> requestParametersForAdLoader(DVAAdLoader& loader);

  void setImageForKey(const std::shared_ptr<DVANativeAdImage>& image, const std::string& key);
  void handleNativeAdCustomClick();

private:
  DVANativeCustomTemplateAd() = default;
  void loadImage(const std::string& name, const std::shared_ptr<DVANativeAdImage>& image);

  bool disableImageLoading_ = false;
  mutable std::mutex lock_;  // the pending click handler
  std::map<std::string, std::shared_ptr<DVANativeAdImage>> optionalImages_;
  std::map<std::string, std::shared_ptr<DVANativeAdImage>> requiredImages_;
  // The first required image the cap left out: the ad fails its asset load.
  std::optional<std::string> requiredImageOverCap_;
  std::map<std::string, std::shared_ptr<DVANativeAdImage>> imageAssets_;
  std::map<std::string, std::string> stringAssets_;
  std::set<std::string> availableAssetKeys_;
  ClickHandler customClickHandler_;
  std::uint64_t customClickGeneration_ = 0;  // under lock_; tells a stale time-out from a live one
  std::chrono::milliseconds customClickTimeout_ = kDVANativeAdCustomClickTimeout;
  std::string templateID_;
  std::optional<foundation::ObserverToken> customClickObserver_;
};

}  // namespace brimvale::ads
