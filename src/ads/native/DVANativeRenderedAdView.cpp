/*
 * Wraps a banner view that does the requesting and showing, and passes its events on under this
 * view's own delegate interface. The factories end in commonInitWithBannerView, which makes the
 * view the banner's delegate and the slot's response delegate before anyone can load. Banner
 * events then go through tellDelegate to the main thread. For a mediated response the view makes
 * itself the ad's mediation delegate, and in that role names the connector class and turns a
 * network entry into an ad loader configuration.
 */
#include "ads/native/DVANativeRenderedAdView.h"

#include "ads/core/DVALog.h"
#include "ads/native/DVANativeAd.h"

namespace brimvale::ads {

// The view is made first and the banner second, because the banner needs a shared view to report
// to. The plain new is there because the constructor is private, out of reach of std::make_shared.
std::shared_ptr<DVANativeRenderedAdView> DVANativeRenderedAdView::initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                                                      DVASlotEnvironment environment) {
  std::shared_ptr<DVANativeRenderedAdView> view(new DVANativeRenderedAdView(frame));
  return commonInitWithBannerView(std::move(view), DVABannerView::initWithFrameAdSize(frame, size, std::move(environment)));
}

std::shared_ptr<DVANativeRenderedAdView> DVANativeRenderedAdView::initWithFrame(uikit::Rect frame) {
  return initWithFrameAdSize(frame, DVAAdSizeFromCGSize({frame.width, frame.height}));
}

std::shared_ptr<DVANativeRenderedAdView> DVANativeRenderedAdView::initWithAdSize(DVAAdSize size) {
  return initWithFrameAdSize({}, size);
}

std::shared_ptr<DVANativeRenderedAdView> DVANativeRenderedAdView::initWithAdSizeOrigin(DVAAdSize size, double x, double y) {
  auto view = initWithAdSize(size);
  uikit::Rect frame = view->frame();
  // Moves the view and keeps the width and height it already has.
  view->setFrame({x, y, frame.width, frame.height});
  return view;
}

// This work cannot be done in the constructor: no shared pointer owns the view yet at that point,
// so there would be nothing to hand out as a delegate.
std::shared_ptr<DVANativeRenderedAdView> DVANativeRenderedAdView::commonInitWithBannerView(
    std::shared_ptr<DVANativeRenderedAdView> view, std::shared_ptr<DVABannerView> banner) {
  view->bannerView_ = std::move(banner);
  view->bannerView_->setDelegate(view);
  view->bannerView_->slot().setAdResponseDelegate(view);
  view->bannerView_->slot().setAdTraceFormat("native");  // its trace lines name a native ad
  view->addSubview(*view->bannerView_);
  // The view got its frame before it had a banner, so the banner is fitted once by hand here.
  view->frameDidChange();
  return view;
}

DVANativeRenderedAdView::~DVANativeRenderedAdView() {
  // Others may still share the banner, so it is detached explicitly from the view that is going
  // away.
  if (bannerView_) bannerView_->removeFromSuperview();
}

// The banner's frame is in this view's coordinates, hence the zero origin: a view at (10, 20) of
// 320 by 50 gives the banner (0, 0, 320, 50). The null check covers frame changes before the
// banner is attached.
void DVANativeRenderedAdView::frameDidChange() {
  // Fills the view; the banner's own size logic is for sizes that come from the application.
  if (bannerView_) bannerView_->uikit::View::setFrame({0, 0, frame().width, frame().height});
}

// The forwarders without a null check rely on the factories, which set bannerView_ before they
// return the view.
std::string DVANativeRenderedAdView::adUnitID() const { return bannerView_->adUnitID(); }
void DVANativeRenderedAdView::setAdUnitID(std::string adUnitID) { bannerView_->setAdUnitID(std::move(adUnitID)); }
uikit::ViewController* DVANativeRenderedAdView::rootViewController() const { return bannerView_->rootViewController(); }
void DVANativeRenderedAdView::setRootViewController(std::weak_ptr<uikit::ViewController> controller) {
  bannerView_->setRootViewController(std::move(controller));
}
DVAAdSize DVANativeRenderedAdView::adSize() const { return bannerView_ ? bannerView_->adSize() : DVAAdSize{}; }
void DVANativeRenderedAdView::setAdSize(DVAAdSize size) { bannerView_->setAdSize(size); }
bool DVANativeRenderedAdView::isAutoloadEnabled() const { return bannerView_->isAutoloadEnabled(); }
void DVANativeRenderedAdView::setAutoloadEnabled(bool enabled) { bannerView_->setAutoloadEnabled(enabled); }
std::optional<std::string> DVANativeRenderedAdView::adNetworkClassName() const {
  return bannerView_ ? bannerView_->adNetworkClassName() : std::nullopt;
}
void DVANativeRenderedAdView::loadRequest(const DVARequest* request) { bannerView_->loadRequest(request); }

// The delegate is looked up when the call runs, not when it is queued, so one replaced in between
// gets the event in place of the old one. The weak pointer lets the view go away while a call
// waits.
void DVANativeRenderedAdView::tellDelegate(
    std::function<void(DVANativeRenderedAdViewDelegate&, DVANativeRenderedAdView&)> call) {
  DVARunOnMainThread([weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate()) call(*d, *self);
  });
}

void DVANativeRenderedAdView::adViewDidReceiveAd(DVABannerView&) {
  tellDelegate([](auto& d, auto& v) { d.nativeRenderedAdViewDidReceiveAd(v); });
}
void DVANativeRenderedAdView::adViewDidFailToReceiveAdWithError(DVABannerView&, const DVARequestError& error) {
  // The error is captured by copy, because the reference may be gone by the time the queued call
  // runs.
  tellDelegate([error](auto& d, auto& v) { d.nativeRenderedAdViewDidFailToReceiveAdWithError(v, error); });
}
void DVANativeRenderedAdView::adViewWillPresentScreen(DVABannerView&) {
  tellDelegate([](auto& d, auto& v) { d.nativeRenderedAdViewWillPresentScreen(v); });
}
void DVANativeRenderedAdView::adViewWillDismissScreen(DVABannerView&) {
  tellDelegate([](auto& d, auto& v) { d.nativeRenderedAdViewWillDismissScreen(v); });
}
void DVANativeRenderedAdView::adViewDidDismissScreen(DVABannerView&) {
  tellDelegate([](auto& d, auto& v) { d.nativeRenderedAdViewDidDismissScreen(v); });
}
void DVANativeRenderedAdView::adViewWillLeaveApplication(DVABannerView&) {
  tellDelegate([](auto& d, auto& v) { d.nativeRenderedAdViewWillLeaveApplication(v); });
}

// Accepts each response as it stands and leaves the error untouched.
bool DVANativeRenderedAdView::slotShouldProcessAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>&,
                                                               std::optional<DVARequestError>*) {
  return true;
}

bool DVANativeRenderedAdView::slotShouldProcessMediatedAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                                       std::optional<DVARequestError>*) {
  // From here on the ad puts its mediation questions to this view, namely connectorClassForAd and
  // the loader configuration below. The pointer is weak, so the ad does not keep the view alive.
  if (ad) ad->setMediationDelegate(weak_from_this());
  return true;
}

std::optional<std::string> DVANativeRenderedAdView::connectorClassForAd(const DVAAd&) {
  return kDVAMAdNetworkConnectorNativeRenderedAd;
}

std::optional<DVAAdLoaderConfiguration> DVANativeRenderedAdView::adLoaderConfigurationForAdNetworkConfiguration(
    const DVAAd&, const DVAMAdNetworkConfig& network) {
  // The template ids are ad-loader ad types; no ad loader may have been made yet to install
  // their lookup.
  DVANativeAdInstallAdLoaderClassLookup();
  // A missing list or missing options count as empty, so a configuration is returned even when no
  // ad types result.
  const foundation::Array templateIDs = network.nativeRenderedTemplateIDs().value_or(foundation::Array{});
  const foundation::Dictionary loaderOptions = network.nativeRenderedAdLoaderOptions().value_or(foundation::Dictionary{});
  auto options = std::make_shared<DVANativeAdImageAdLoaderOptions>();
  // The server renders the images itself.
  options->setDisableImageLoading(true);
  if (auto it = loaderOptions.find("multiple_images"); it != loaderOptions.end()) {
    // A value of another type is ignored, which leaves the option at its default.
    if (const bool* multiple = it->second.get<bool>()) options->setShouldRequestMultipleImages(*multiple);
  }
  if (auto it = loaderOptions.find("native_image_orientation"); it != loaderOptions.end()) {
    if (const std::string* orientation = it->second.get<std::string>()) {
      if (*orientation == "portrait") options->setPreferredImageOrientation(DVANativeAdImageAdLoaderOptions::kPortrait);
      if (*orientation == "horizonal") options->setPreferredImageOrientation(DVANativeAdImageAdLoaderOptions::kLandscape);
    }
  }
  std::vector<std::string> adTypes;
  for (const auto& id : templateIDs) {
    // Entries that are not texts are left out, numbers included: ["7", 8] gives the one ad type
    // "7".
    if (const std::string* text = id.get<std::string>()) adTypes.push_back(*text);
  }
  return DVAAdLoaderConfiguration::initWithAdTypesOptions(adTypes, {options});
}

}  // namespace brimvale::ads
