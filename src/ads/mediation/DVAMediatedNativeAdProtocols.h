#pragma once
// What an ad network's native ad object offers, and how a network reports what happens to it.
//
// A network's adapter hands its connector an object of its own that adopts one (or both) of the
// two formats below. The native ad the publisher gets reads the assets from it, tells the
// network's delegate of impressions, clicks and rendering, and listens for the screen events the
// network posts through DVAMediatedNativeAdNotificationSource. Our own native ads adopt the same
// formats.
//
// Texts that a network does not have are nothing. Images are the native ads' own image objects
// (made with DVANativeAdImage::initWithImage or initWithURLScale).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/render/DVAAppNotifications.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVANativeAdImage;

// The network's side of a native ad it delivered; every method is optional.
class DVAMediatedNativeAdDelegate {
public:
  virtual ~DVAMediatedNativeAdDelegate() = default;
  virtual void mediatedNativeAdDidRecordImpression(DVAMediatedNativeAdContent& /*ad*/) {}
  // A click on one of the publisher's asset views. False (the default) means the network does not
  // take these calls, and such clicks are not counted; a network that counts them overrides this
  // and answers true.
  virtual bool mediatedNativeAdDidRecordClickOnAssetWithNameViewViewController(DVAMediatedNativeAdContent& /*ad*/,
                                                                               const std::string& /*assetName*/,
                                                                               uikit::View* /*view*/,
                                                                               uikit::ViewController* /*controller*/) {
    return false;
  }
  virtual void mediatedNativeAdDidRenderInViewViewController(DVAMediatedNativeAdContent& /*ad*/, uikit::View* /*view*/,
                                                             uikit::ViewController* /*controller*/) {}
};

// A content (article-like) ad.
class DVAMediatedNativeArticleAd : public virtual DVAMediatedNativeAdContent {
public:
  virtual const std::optional<std::string>& headline() const = 0;
  virtual const std::optional<std::string>& body() const = 0;
  virtual const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const = 0;
  virtual const std::shared_ptr<DVANativeAdImage>& logo() const = 0;
  virtual const std::optional<std::string>& callToAction() const = 0;
  virtual const std::optional<std::string>& advertiser() const = 0;
};

// An app-install ad.
class DVAMediatedNativeStoreAd : public virtual DVAMediatedNativeAdContent {
public:
  virtual const std::optional<std::string>& headline() const = 0;
  virtual const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const = 0;
  virtual const std::optional<std::string>& body() const = 0;
  virtual const std::shared_ptr<DVANativeAdImage>& icon() const = 0;
  virtual const std::optional<std::string>& callToAction() const = 0;
  virtual std::optional<double> starRating() const = 0;
  virtual const std::optional<std::string>& store() const = 0;
  virtual const std::optional<std::string>& price() const = 0;
};

// The notification names (kDVAMediatedNativeAd...Notification) are in DVAAppNotifications.h.
// What a network calls, from any thread, when its native ad is clicked or opens, closes or leaves
// for another application. Each posts its notification on the default center with the ad as
// sender.
class DVAMediatedNativeAdNotificationSource {
public:
  static void mediatedNativeAdDidRecordClick(const DVAMediatedNativeAdContent& ad);
  static void mediatedNativeAdWillPresentScreen(const DVAMediatedNativeAdContent& ad);
  static void mediatedNativeAdWillDismissScreen(const DVAMediatedNativeAdContent& ad);
  static void mediatedNativeAdDidDismissScreen(const DVAMediatedNativeAdContent& ad);
  static void mediatedNativeAdWillLeaveApplication(const DVAMediatedNativeAdContent& ad);
};

}  // namespace brimvale::ads
