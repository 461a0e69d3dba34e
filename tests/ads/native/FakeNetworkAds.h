#pragma once
// An ad network's side of mediated native ads, as the tests play it: the network's native ad
// objects (content, app install, or both), the network's delegate that records what it is told,
// and an adapter class, registered by name, that delivers one of those ads, fails, or delivers an
// ad the loader cannot use.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMediatedNativeAdProtocols.h"
#include "ads/model/DVARequestError.h"
#include "ads/native/DVANativeAdImage.h"

namespace brimvale::ads::testing {

// Records, in order: "impression", "click <asset>", "render".
struct FakeNetworkDelegate : DVAMediatedNativeAdDelegate {
  bool takesAssetClicks = true;

  void mediatedNativeAdDidRecordImpression(DVAMediatedNativeAdContent&) override { add("impression"); }
  bool mediatedNativeAdDidRecordClickOnAssetWithNameViewViewController(DVAMediatedNativeAdContent&, const std::string& asset,
                                                                       uikit::View*, uikit::ViewController*) override {
    add("click " + asset);
    return takesAssetClicks;
  }
  void mediatedNativeAdDidRenderInViewViewController(DVAMediatedNativeAdContent&, uikit::View*,
                                                     uikit::ViewController*) override {
    add("render");
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }
  std::size_t count(const std::string& call) {
    auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

private:
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls_;
};

// The fields every fake network ad has.
struct FakeNetworkAdFields {
  std::optional<std::string> headline_{"Network headline"}, body_{"Network body"}, callToAction_{"Open"},
      advertiser_{"Network Co"}, store_{"Store"}, price_{"Free"};
  std::optional<double> starRating_{4.0};
  std::vector<std::shared_ptr<DVANativeAdImage>> images_{DVANativeAdImage::initWithURLScale("https://net.test/1.png", 2)};
  std::shared_ptr<DVANativeAdImage> logo_, icon_ = DVANativeAdImage::initWithImage(uikit::Image::transparentImage({8, 8}, 1));
  std::shared_ptr<FakeNetworkDelegate> delegate_ = std::make_shared<FakeNetworkDelegate>();
  foundation::Dictionary extras_{{"network_extra", "x"}};
};

struct FakeNetworkArticleAd : DVAMediatedNativeArticleAd, FakeNetworkAdFields {
  std::shared_ptr<DVAMediatedNativeAdDelegate> mediatedNativeAdDelegate() const override { return delegate_; }
  std::optional<foundation::Dictionary> extraAssets() const override { return extras_; }
  const std::optional<std::string>& headline() const override { return headline_; }
  const std::optional<std::string>& body() const override { return body_; }
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const override { return images_; }
  const std::shared_ptr<DVANativeAdImage>& logo() const override { return logo_; }
  const std::optional<std::string>& callToAction() const override { return callToAction_; }
  const std::optional<std::string>& advertiser() const override { return advertiser_; }
};

struct FakeNetworkStoreAd : DVAMediatedNativeStoreAd, FakeNetworkAdFields {
  std::shared_ptr<DVAMediatedNativeAdDelegate> mediatedNativeAdDelegate() const override { return delegate_; }
  std::optional<foundation::Dictionary> extraAssets() const override { return extras_; }
  const std::optional<std::string>& headline() const override { return headline_; }
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const override { return images_; }
  const std::optional<std::string>& body() const override { return body_; }
  const std::shared_ptr<DVANativeAdImage>& icon() const override { return icon_; }
  const std::optional<std::string>& callToAction() const override { return callToAction_; }
  std::optional<double> starRating() const override { return starRating_; }
  const std::optional<std::string>& store() const override { return store_; }
  const std::optional<std::string>& price() const override { return price_; }
};

// An ad of both formats.
struct FakeNetworkBothAd : DVAMediatedNativeArticleAd, DVAMediatedNativeStoreAd, FakeNetworkAdFields {
  std::shared_ptr<DVAMediatedNativeAdDelegate> mediatedNativeAdDelegate() const override { return delegate_; }
  std::optional<foundation::Dictionary> extraAssets() const override { return extras_; }
  const std::optional<std::string>& headline() const override { return headline_; }
  const std::optional<std::string>& body() const override { return body_; }
  const std::vector<std::shared_ptr<DVANativeAdImage>>& images() const override { return images_; }
  const std::shared_ptr<DVANativeAdImage>& logo() const override { return logo_; }
  const std::optional<std::string>& callToAction() const override { return callToAction_; }
  const std::optional<std::string>& advertiser() const override { return advertiser_; }
  const std::shared_ptr<DVANativeAdImage>& icon() const override { return icon_; }
  std::optional<double> starRating() const override { return starRating_; }
  const std::optional<std::string>& store() const override { return store_; }
  const std::optional<std::string>& price() const override { return price_; }
};

enum class FakeNativeBehaviour { Article,
                                 Store,
                                 Both,
                                 Fail,
                                 ArticleWithoutBody };

// A native adapter: answers the native request at once as its behaviour says, and keeps what it
// delivered and what it was asked for.
class FakeNativeAdapter : public DVAMAdNetworkAdapter {
public:
  FakeNativeAdapter(FakeNativeBehaviour behaviour, std::optional<bool> handlesClicks,
                    std::weak_ptr<DVAMAdNetworkConnector> connector)
      : behaviour_(behaviour), handlesClicks_(handlesClicks), connector_(std::move(connector)) {}

  struct Record {
    std::mutex mutex;
    std::vector<std::string> asked;  // "<class>: <ad types>"
    std::shared_ptr<DVAMediatedNativeAdContent> delivered;
  };
  static Record& record() {
    static Record r;
    return r;
  }
  static std::vector<std::string> asked() {
    std::lock_guard lock(record().mutex);
    return record().asked;
  }
  static std::shared_ptr<DVAMediatedNativeAdContent> delivered() {
    std::lock_guard lock(record().mutex);
    return record().delivered;
  }
  static void reset() {
    std::lock_guard lock(record().mutex);
    record().asked.clear();
    record().delivered.reset();
  }

  void getBannerWithSize(DVAAdSize) override { fail(); }
  void getInterstitial() override { fail(); }
  void stopBeingDelegate() override { connector_.reset(); }
  bool isBannerAnimationOK(long) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController*) override {}
  std::optional<bool> handlesUserClicks() override { return handlesClicks_; }

  bool getNativeAdWithAdTypesOptions(const std::vector<std::string>& adTypes,
                                     const std::vector<std::shared_ptr<DVAAdLoaderOptions>>&) override {
    std::string types;
    for (const auto& type : adTypes) types += (types.empty() ? "" : ",") + type;
    std::shared_ptr<DVAMediatedNativeAdContent> ad;
    switch (behaviour_) {
      case FakeNativeBehaviour::Article:
        ad = std::make_shared<FakeNetworkArticleAd>();
        break;
      case FakeNativeBehaviour::Store:
        ad = std::make_shared<FakeNetworkStoreAd>();
        break;
      case FakeNativeBehaviour::Both:
        ad = std::make_shared<FakeNetworkBothAd>();
        break;
      case FakeNativeBehaviour::ArticleWithoutBody: {
        auto incomplete = std::make_shared<FakeNetworkArticleAd>();
        incomplete->body_.reset();
        ad = incomplete;
        break;
      }
      case FakeNativeBehaviour::Fail:
        break;
    }
    {
      std::lock_guard lock(record().mutex);
      record().asked.push_back(types);
      if (ad) record().delivered = ad;
    }
    auto connector = connector_.lock();
    if (!connector) return true;
    if (ad) {
      connector->adapterDidReceiveMediatedNativeAd(*this, ad);
    } else {
      fail();
    }
    return true;
  }

  // Registers the adapter class `name`.
  static DVAMAdapterClass adapterClass(std::string name, FakeNativeBehaviour behaviour,
                                       std::optional<bool> handlesClicks = std::nullopt) {
    DVAMAdapterClass c(std::move(name));
    c.makeAdapter = [behaviour, handlesClicks](std::weak_ptr<DVAMAdNetworkConnector> connector) {
      return std::make_shared<FakeNativeAdapter>(behaviour, handlesClicks, std::move(connector));
    };
    c.adapterVersion = "1.0";
    return c;
  }

private:
  void fail() {
    if (auto connector = connector_.lock()) {
      connector->adapterDidFailAd(*this, DVAError{"fake.network", 7, "The fake network has nothing.", std::nullopt});
    }
  }

  FakeNativeBehaviour behaviour_;
  std::optional<bool> handlesClicks_;
  std::weak_ptr<DVAMAdNetworkConnector> connector_;
};

}  // namespace brimvale::ads::testing
