#pragma once
// What a publisher's object adopts to receive native ads from an ad loader: one interface per
// format, each on top of DVAAdLoaderDelegate. A loader for several formats needs a delegate that
// adopts every one of them.
#include <memory>

#include "ads/model/DVARequestError.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVAAdLoader;
class DVANativeArticleAd;
class DVANativeStoreAd;
class DVANativeCustomTemplateAd;

inline constexpr const char* kDVANativeArticleAdLoaderDelegateProtocol = "DVANativeArticleAdLoaderDelegate";
inline constexpr const char* kDVANativeStoreAdLoaderDelegateProtocol = "DVANativeStoreAdLoaderDelegate";
inline constexpr const char* kDVANativeCustomTemplateAdLoaderDelegateProtocol =
    "DVANativeCustomTemplateAdLoaderDelegate";

class DVAAdLoaderDelegate {
public:
  virtual ~DVAAdLoaderDelegate() = default;
  // Main thread. Without it a delegate hears nothing of failures.
  virtual void adLoaderDidFailToReceiveAdWithError(DVAAdLoader& /*loader*/, const DVARequestError& /*error*/) {}
};

class DVANativeArticleAdLoaderDelegate : public virtual DVAAdLoaderDelegate {
public:
  virtual void adLoaderDidReceiveNativeArticleAd(DVAAdLoader& loader, const std::shared_ptr<DVANativeArticleAd>& ad) = 0;
};

class DVANativeStoreAdLoaderDelegate : public virtual DVAAdLoaderDelegate {
public:
  virtual void adLoaderDidReceiveNativeStoreAd(DVAAdLoader& loader, const std::shared_ptr<DVANativeStoreAd>& ad) = 0;
};

class DVANativeCustomTemplateAdLoaderDelegate : public virtual DVAAdLoaderDelegate {
public:
  // The template IDs this publisher shows: texts, or numbers (taken as their text).
  virtual foundation::Array nativeCustomTemplateIDsForAdLoader(DVAAdLoader& loader) = 0;
  virtual void adLoaderDidReceiveNativeCustomTemplateAd(DVAAdLoader& loader,
                                                        const std::shared_ptr<DVANativeCustomTemplateAd>& ad) = 0;
};

}  // namespace brimvale::ads
