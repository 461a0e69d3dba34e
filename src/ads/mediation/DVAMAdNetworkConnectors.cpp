/*
 * Connects one network's adapter to the ad manager and the slot for a single try. Once
 * setAdManager and setUpAdapter have run, getAdFromAdapterWithType asks the adapter for an ad; its
 * answers come back through onMain to didFailAd or a didReceive method, which the connector of
 * each format overrides. The manager is held weakly and the slot is reached through it, so an
 * answer that comes after either has gone has nobody to tell. Click and impression pings are sent
 * from here too. The rendered native connector owns an inner native connector that asks for the ad
 * through the same adapter.
 */
#include "ads/mediation/DVAMAdNetworkConnectors.h"

#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMAdManager.h"
#include "ads/mediation/DVAMAdNetworkTimeout.h"
#include "ads/mediation/DVAMUtilities.h"
#include "ads/mediation/DVAMediatedNativeAdProtocols.h"
// Only the image's inline accessors are used here: mediation does not link the native ads.
#include "ads/native/DVANativeAdImage.h"
#include "ads/render/DVAAdView.h"
#include "ads/request/DVABannerAdViewDelegate.h"
#include "ads/request/DVASlot.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::ads {

using foundation::Dictionary;

// ---- the base connector ----

DVAMAdNetworkConnectorBase::DVAMAdNetworkConnectorBase(std::shared_ptr<const DVAMConfig> config,
                                                       std::shared_ptr<const DVAMAdNetworkConfig> networkConfig)
    : DVAMMediationAdRequestFacts(std::move(config), std::move(networkConfig), Rules{}) {}

DVAMAdNetworkConnectorBase::~DVAMAdNetworkConnectorBase() {
  // Other code may still hold the adapter after this connector has gone, so it is told to stop
  // answering before the reference is dropped.
  if (adapter_) adapter_->stopBeingDelegate();
}

// Cannot run from the constructor: shared_from_this needs a shared_ptr that already owns the
// connector. Without a network entry, an adapter class or a makeAdapter, adapter_ stays null and a
// later banner or interstitial request starts nothing.
void DVAMAdNetworkConnectorBase::setUpAdapter() {
  if (!networkConfig_ || !networkConfig_->adapterClass() || !networkConfig_->adapterClass()->makeAdapter) return;
  adapter_ = networkConfig_->adapterClass()->makeAdapter(std::static_pointer_cast<DVAMAdNetworkConnector>(shared_from_this()));
}

void DVAMAdNetworkConnectorBase::setAdManager(const std::shared_ptr<DVAMAdManager>& manager) {
  adManager_ = manager;
  // Detached: no slot-based answers any more.
  auto s = manager ? manager->slot() : nullptr;
  // The slot's loading request is read once, here. A null manager, or one whose slot has gone,
  // clears it.
  setRequest(s ? s->loadingRequest() : nullptr);
}

void DVAMAdNetworkConnectorBase::getAdFromAdapterWithType(const DVAAdType&) {
  // The answer of a connector class that brings no request of its own: the try fails at once and
  // the manager need not wait for its time-out.
  failWithInternalError("Instantiated connector " + className() + " can't request an ad.");
}

void DVAMAdNetworkConnectorBase::failWithInternalError(const std::string& message) {
  // didFailAd is virtual, so a banner updates its refresh flags on this path too, and an inner
  // native connector reports under the outer one's name.
  didFailAd(DVARequestError::errorWithCodeCustomMessage(kDVAErrorInternalError, message).error());
}

void DVAMAdNetworkConnectorBase::askAdapterToStopBeingDelegate() {
  if (adapter_) adapter_->stopBeingDelegate();
}

std::string DVAMAdNetworkConnectorBase::adapterVersion() const {
  // The conditional makes a copy of the optional, which the const reference keeps alive until the
  // function ends. A class X without a version gives "adapter: X, version: unknown".
  const auto& adapterClass = networkConfig_ ? networkConfig_->adapterClass() : std::nullopt;
  return "adapter: " + (adapterClass ? adapterClass->name : std::string("(null)")) +
         ", version: " + (adapterClass && adapterClass->adapterVersion ? *adapterClass->adapterVersion : "unknown");
}

std::shared_ptr<DVASlot> DVAMAdNetworkConnectorBase::slot() const {
  auto manager = adManager_.lock();
  return manager ? manager->slot() : nullptr;
}

void DVAMAdNetworkConnectorBase::reportClick() {
  // One tap may arrive as several messages, such as a click followed by leaving the application;
  // only the first sends pings. The flag is cleared when a banner or interstitial connector
  // receives its next ad.
  if (clicked_) return;
  clicked_ = true;
  DVAMTrackMediationURLsFromTemplates(DVAMJoinedTemplates(mediationConfig_->clickURLs(), networkConfig_->clickURLs()),
                                      DVAMDefaultClickTemplate(), networkConfig_->networkID(),
                                      DVAMMacroText(networkConfig_->allocationID()),
                                      DVAMMacroText(mediationConfig_->qdata()), mediationConfig_->appKey(),
                                      didNetworkRefresh_, std::nullopt, std::nullopt);
}

void DVAMAdNetworkConnectorBase::reportImpression() {
  // These stay empty when the slot has gone or has nothing recorded, so the templates are told "no
  // value" and not given an empty string.
  std::optional<std::string> durations, exitCodes;
  if (auto s = slot()) {
    auto d = s->slotStats().adapterDurationsParameter();
    auto e = s->slotStats().adapterExitCodesParameter();
    if (!d.empty()) durations = d;
    if (!e.empty()) exitCodes = e;
    // Reset only after both strings are read: this ping carries the timings of the tries so far,
    // and the next impression does not send them again.
    s->slotStats().resetTimingAdapters();
  }
  DVAMTrackMediationURLsFromTemplates(
      DVAMJoinedTemplates(mediationConfig_->impressionURLs(), networkConfig_->impressionURLs()),
      DVAMDefaultImpressionTemplate(), networkConfig_->networkID(), DVAMMacroText(networkConfig_->allocationID()),
      DVAMMacroText(mediationConfig_->qdata()), mediationConfig_->appKey(), didNetworkRefresh_, durations, exitCodes);
}

void DVAMAdNetworkConnectorBase::willPresentFullScreen() {
  // Posted even when no slot is left, since its observers are independent of the slot; only the
  // delegate path below needs one.
  foundation::NotificationCenter::defaultCenter().post(kAdModalViewControllerWillPresentFullScreen);
  if (auto s = slot()) s->adWillPresentScreen();
}

void DVAMAdNetworkConnectorBase::didDismissFullScreen() {
  foundation::NotificationCenter::defaultCenter().post(kAdModalViewControllerDidDismissFullScreen);
  if (auto s = slot()) s->adDidDismissScreen();
}

void DVAMAdNetworkConnectorBase::leaveApplication() {
  if (auto s = slot()) {
    s->adWillLeaveApplication();
    s->willLeaveAppDueToClick();
  }
  // Leaving the application counts as a click even if the adapter sends no click message; if it
  // sent one before, reportClick drops this one.
  reportClick();
}

// ---- request facts ----

std::optional<std::string> DVAMAdNetworkConnectorBase::currentAdapterName() const {
  // No name until an adapter has been made, even though the network entry already knows it.
  // setUpAdapter makes one only with a network entry present, so networkConfig_ needs no null
  // check below.
  if (!adapter_) return std::nullopt;
  return networkConfig_->adapterClassName();
}

std::weak_ptr<uikit::ViewController> DVAMAdNetworkConnectorBase::viewControllerForPresentingModalView() {
  auto s = slot();
  auto delegate = s ? s->slotDelegate() : nullptr;
  // An empty reference when the manager, the slot or its delegate has gone; the adapter has to
  // check it before presenting.
  return delegate ? delegate->rootViewControllerReference() : std::weak_ptr<uikit::ViewController>();
}

std::optional<std::string> DVAMAdNetworkConnectorBase::networkID() const {
  if (!networkConfig_ || networkConfig_->networkID().empty()) return std::nullopt;
  return networkConfig_->networkID();
}

bool DVAMAdNetworkConnectorBase::shouldEnableAutoClickProtection() const {
  auto s = slot();
  auto delegate = s ? s->adViewDelegate() : nullptr;
  // Every link from the slot to the opener may be missing, and any gap answers false.
  return delegate && delegate->opener() && delegate->opener()->autoClickProtectionEnabled();
}

// ---- messages from the adapter ----

void DVAMAdNetworkConnectorBase::onMain(const DVAMAdNetworkAdapter* adapter,
                                        std::function<void(DVAMAdNetworkConnectorBase&)> action, bool anyAdapter) {
  // Only a weak reference to the connector is passed on, so a message under way need not keep it
  // alive.
  DVAMOnMainFromAdapter<DVAMAdNetworkConnectorBase>(weak_from_this(), adapter, std::move(action), anyAdapter);
}

void DVAMAdNetworkConnectorBase::didFailAd(const DVAError& error) {
  // The connector passes itself along so that the manager can tell whose try failed. Without a
  // manager the failure is dropped.
  if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(shared_from_this(), error);
}

void DVAMAdNetworkConnectorBase::adapterDidFailAd(DVAMAdNetworkAdapter& adapter, const DVAError& error) {
  // The error is captured by value: the adapter's reference may be gone by the time the action
  // runs on the main thread.
  onMain(&adapter, [error](DVAMAdNetworkConnectorBase& self) { self.didFailAd(error); });
}

void DVAMAdNetworkConnectorBase::adapterDidFailInterstitial(DVAMAdNetworkAdapter& adapter, const DVAError& error) {
  adapterDidFailAd(adapter, error);
}

void DVAMAdNetworkConnectorBase::adapterDidReceiveAdView(DVAMAdNetworkAdapter& adapter, std::shared_ptr<uikit::View> view) {
  // The captured shared_ptr keeps the view alive until the action has run, even if the adapter
  // lets go of it.
  onMain(&adapter, [view](DVAMAdNetworkConnectorBase& self) { self.didReceiveAdView(view); });
}

void DVAMAdNetworkConnectorBase::adapterDidReceiveMediatedNativeAd(DVAMAdNetworkAdapter& adapter,
                                                                   std::shared_ptr<DVAMediatedNativeAdContent> ad) {
  // The native connector takes any adapter's ad (an inner connector's adapter is lent).
  auto handlesUserClicks = adapter.handlesUserClicks();
  // handlesUserClicks was asked before the move to the main thread, while the adapter reference is
  // certain to be valid, and travels with the ad as a value. The last argument is anyAdapter.
  onMain(
      &adapter,
      [ad, handlesUserClicks](DVAMAdNetworkConnectorBase& self) { self.didReceiveMediatedNativeAd(handlesUserClicks, ad); },
      true);
}

// These messages carry nothing but their kind, so each becomes one Event and the connector of the
// format decides in didReceiveEvent what it means.
#define DVAM_EVENT(method, event)                                                            \
  void DVAMAdNetworkConnectorBase::method(DVAMAdNetworkAdapter& adapter) {                   \
    onMain(&adapter, [](DVAMAdNetworkConnectorBase& self) { self.didReceiveEvent(event); }); \
  }
// The older interstitial message gives the same event as the current one, so connectors handle a
// single case. BannerClick stays apart from Click: the banner connector treats them alike, the
// interstitial connector ignores the former.
DVAM_EVENT(adapterDidReceiveInterstitial, Event::ReceivedInterstitial)
DVAM_EVENT(adapterDidReceiveInterstitialOld, Event::ReceivedInterstitial)
DVAM_EVENT(adapterDidGetAdClick, Event::Click)
DVAM_EVENT(adapterClickDidOccurInBanner, Event::BannerClick)
DVAM_EVENT(adapterWillLeaveApplication, Event::LeaveApplication)
DVAM_EVENT(adapterWillPresentFullScreenModal, Event::WillPresentFullScreen)
DVAM_EVENT(adapterWillDismissFullScreenModal, Event::WillDismissFullScreen)
DVAM_EVENT(adapterDidDismissFullScreenModal, Event::DidDismissFullScreen)
DVAM_EVENT(adapterWillPresentInterstitial, Event::WillPresentInterstitial)
DVAM_EVENT(adapterWillDismissInterstitial, Event::WillDismissInterstitial)
DVAM_EVENT(adapterDidDismissInterstitial, Event::DidDismissInterstitial)
#undef DVAM_EVENT

// ---- banner ----

void DVAMAdNetworkConnectorBanner::getAdFromAdapterWithType(const DVAAdType& type) {
  // Both refusals below pass through this class's didFailAd and therefore count as an answer of
  // the network for the refresh flags.
  if (type.isInterstitial()) {
    failWithInternalError("Connector " + className() + " doesn't support interstitial");
    return;
  }
  if (!type.isValid()) {
    failWithInternalError("Banner adType requested is invalid.");
    return;
  }
  if (adapter_) adapter_->getBannerWithSize(type.adSize());
}

void DVAMAdNetworkConnectorBanner::didFailAd(const DVAError& error) {
  // The refresh flag takes the old value of the return flag before that is set. Starting with
  // didNetworkReturn_ false, the first answer leaves refresh false and the second makes it true. A
  // failure counts as an answer, so a view that follows one is marked as a refresh.
  didNetworkRefresh_ = didNetworkReturn_;
  didNetworkReturn_ = true;
  DVAMAdNetworkConnectorBase::didFailAd(error);
}

void DVAMAdNetworkConnectorBanner::didReceiveAdView(std::shared_ptr<uikit::View> view) {
  didNetworkRefresh_ = didNetworkReturn_;
  didNetworkReturn_ = true;
  // A new view is a new ad, so its first click must count again. This and the refresh flags are
  // set before the manager is told, because the pings read them.
  clicked_ = false;
  // Keeps the connector alive across the manager call, which may drop the manager's own reference;
  // reportImpression still uses members afterwards.
  auto self = shared_from_this();
  if (auto manager = adManager()) manager->adRequestReturnsFromConnectorWithView(self, std::move(view));
  // After the manager call, which ends the try, so that this try's exit code and duration can be
  // among the timings the ping sends and clears.
  reportImpression();
}

void DVAMAdNetworkConnectorBanner::didReceiveEvent(Event event) {
  auto s = slot();
  switch (event) {
    case Event::WillPresentFullScreen:
      willPresentFullScreen();
      // A banner that opens a full-screen view is taken as clicked. An adapter that also sends
      // Click or LeaveApplication causes no second ping.
      reportClick();
      break;
    case Event::WillDismissFullScreen:
      if (s) s->adWillDismissScreen();
      break;
    case Event::DidDismissFullScreen:
      didDismissFullScreen();
      break;
    case Event::LeaveApplication:
      leaveApplication();
      break;
    case Event::Click:
    case Event::BannerClick:
      reportClick();
      break;
    default:
      break;
  }
}

// ---- interstitial ----

void DVAMAdNetworkConnectorInterstitial::getAdFromAdapterWithType(const DVAAdType& type) {
  // The reverse of the banner connector's check: any type that is not an interstitial ends the try
  // with an internal error.
  if (!type.isInterstitial()) {
    failWithInternalError("Invalid mediation ad requested from interstitial object.");
    return;
  }
  if (adapter_) adapter_->getInterstitial();
}

void DVAMAdNetworkConnectorInterstitial::didReceiveEvent(Event event) {
  auto s = slot();
  switch (event) {
    case Event::ReceivedInterstitial:
      // Cleared before the manager is told, so a click during that call already belongs to the new
      // ad.
      clicked_ = false;
      if (auto manager = adManager()) manager->adRequestReturnsFromConnectorWithInterstitial(shared_from_this());
      break;
    case Event::WillPresentInterstitial:
      willPresentFullScreen();
      // Counted when the interstitial is shown, whereas a banner counts on arrival: one that is
      // loaded but never presented sends no impression. The slot's timings are read at this moment
      // too.
      reportImpression();
      break;
    case Event::WillDismissInterstitial:
      calledWillDismissInterstitial_ = true;
      if (s) s->adWillDismissScreen();
      break;
    case Event::DidDismissInterstitial:
      // Some adapters send only the final message. The slot must still hear adWillDismissScreen
      // before adDidDismissScreen, so the missing event is run first; when the adapter did send
      // it, the flag prevents a repeat.
      if (!calledWillDismissInterstitial_) didReceiveEvent(Event::WillDismissInterstitial);
      didDismissFullScreen();
      break;
    case Event::LeaveApplication:
      leaveApplication();
      break;
    case Event::Click:
      reportClick();
      break;
    default:
      break;
  }
}

// ---- native ----

void DVAMAdNetworkConnectorNativeAd::getAdFromAdapterWithType(const DVAAdType&) {
  // The ad type argument is not used: the wanted formats come from the ad loader configuration.
  // Without one both lists stay empty and the adapter is asked all the same.
  std::vector<std::string> types;
  std::vector<std::shared_ptr<DVAAdLoaderOptions>> options;
  if (adLoaderConfiguration_) {
    types.assign(adLoaderConfiguration_->adTypes().begin(), adLoaderConfiguration_->adTypes().end());
    if (const auto& byClass = adLoaderConfiguration_->options()) {
      // The options are grouped by class, but the adapter takes a flat list, so only the values
      // are passed on.
      for (const auto& [type, option] : *byClass) options.push_back(option);
    }
  }
  // A false answer means the adapter started nothing and will send no message, so the try has to
  // be failed here; otherwise it would end only by time-out.
  if (!adapter_ || !adapter_->getNativeAdWithAdTypesOptions(types, options)) {
    failWithInternalError(networkConfig_->adapterClassName().value_or("(null)") +
                          " adapter doesn't implement protocol for fetching native ad.");
  }
}

void DVAMAdNetworkConnectorNativeAd::didFailAd(const DVAError& error) {
  // Set when this connector works inside a rendered one. The manager knows only that outer
  // connector, so the failure is reported under its name; used alone, the reference is empty and
  // the base class reports.
  auto outer = reportingConnector_.lock();
  if (!outer) return DVAMAdNetworkConnectorBase::didFailAd(error);
  if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(outer, error);
}

void DVAMAdNetworkConnectorNativeAd::didReceiveMediatedNativeAd(std::optional<bool> handlesUserClicks,
                                                                std::shared_ptr<DVAMediatedNativeAdContent> ad) {
  auto mediated = std::make_shared<DVAMediatedNativeAd>();
  mediated->setAdNetworkClassName(networkConfig_->adapterClassName().value_or(""));
  mediated->ad = std::move(ad);
  // Stays empty when the adapter does not offer an answer, which is different from an answer of
  // false.
  mediated->adapterHandlesUserClicks = handlesUserClicks;
  if (auto manager = adManager()) manager->adRequestReturnsFromConnectorWithMediatedAd(shared_from_this(), mediated);
}

// ---- native rendered ----

DVAMAdNetworkConnectorNativeRenderedAd::DVAMAdNetworkConnectorNativeRenderedAd(
    std::shared_ptr<const DVAMConfig> config, std::shared_ptr<const DVAMAdNetworkConfig> networkConfig)
    : DVAMAdNetworkConnectorBase(config, networkConfig),
      nativeAdConnector_(std::make_shared<DVAMAdNetworkConnectorNativeAd>(config, networkConfig)) {}

void DVAMAdNetworkConnectorNativeRenderedAd::setAdLoaderConfiguration(std::optional<DVAAdLoaderConfiguration> configuration) {
  // Copied here first and moved to the inner connector second; in the opposite order this one
  // would keep a moved-from value.
  adLoaderConfiguration_ = configuration;
  nativeAdConnector_->setAdLoaderConfiguration(std::move(configuration));
}

void DVAMAdNetworkConnectorNativeRenderedAd::setAdManager(const std::shared_ptr<DVAMAdManager>& manager) {
  DVAMAdNetworkConnectorBase::setAdManager(manager);
  // The inner connector reports its own failures to the manager, so it has to be attached, and
  // detached with null, together with the outer one.
  nativeAdConnector_->setAdManager(manager);
}

void DVAMAdNetworkConnectorNativeRenderedAd::setUpAdapter() {
  // Has to come first, as the next line lends the adapter made here to the inner connector. That
  // adapter was made for the outer connector, so its messages arrive here and not at the inner
  // one.
  DVAMAdNetworkConnectorBase::setUpAdapter();
  nativeAdConnector_->useAdapter(adapter_);
  // A weak reference, because the outer connector owns the inner one and a strong one back would
  // keep both alive for good.
  nativeAdConnector_->reportFailuresAs(weak_from_this());
}

void DVAMAdNetworkConnectorNativeRenderedAd::getAdFromAdapterWithType(const DVAAdType& type) {
  adType_ = type;
  // The request leaves through the inner connector, while the adapter's answer comes back to this
  // one.
  nativeAdConnector_->getAdFromAdapterWithType(type);
}

uikit::View* DVAMAdNetworkConnectorNativeRenderedAd::renderedAdView() const { return renderedAdView_.get(); }

std::optional<std::string> DVAMAdNetworkConnectorNativeRenderedAd::assetsFromMediatedNativeAd(
    const DVAMediatedNativeAdContent& content) const {
  // The content interface does not tell its format, so both casts are tried; an ad of neither kind
  // leaves both pointers null.
  const auto* article = dynamic_cast<const DVAMediatedNativeArticleAd*>(&content);
  const auto* store = dynamic_cast<const DVAMediatedNativeStoreAd*>(&content);
  Dictionary assets;
  // A missing value leaves its key out altogether, so the JSON has no empty entries.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) assets[key] = *value;
  };
  auto urlOf = [](const std::shared_ptr<DVANativeAdImage>& image) {
    return image ? image->imageURL() : std::nullopt;
  };
  // An ad of both formats is written as a content ad.
  if (article) {
    put("icon", urlOf(article->logo()));
    put("advertiser", article->advertiser());
  } else if (store) {
    put("icon", urlOf(store->icon()));
    // Written as text, not as a number.
    if (auto rating = store->starRating()) assets["star_rating"] = DVAStringFromDouble(*rating);
    put("store", store->store());
    put("price", store->price());
  }
  // Decides whether the ad is usable, by the format's own assets alone: a store ad with only a
  // headline gives nothing, one with a headline and a price goes on. It also guards the code
  // below, which reads store whenever article is null: with both null, nothing was put in and the
  // function has returned.
  if (assets.empty()) return std::nullopt;
  if (auto extra = content.extraAssets(); extra && !extra->empty()) assets["extras"] = *extra;
  put("headline", article ? article->headline() : store->headline());
  put("body", article ? article->body() : store->body());
  foundation::Array images;
  for (const auto& image : article ? article->images() : store->images()) {
    // An image without a URL is skipped: of three images with one lacking it, two are listed. If
    // none is left, the "images" key is not written.
    if (auto url = urlOf(image)) images.emplace_back(*url);
  }
  if (!images.empty()) assets["images"] = std::move(images);
  put("call_to_action", article ? article->callToAction() : store->callToAction());
  Dictionary object{{"assets", assets}};
  // The template ids stand beside "assets", not inside it, and are left out when the network entry
  // has none.
  if (const auto& ids = networkConfig_->nativeRenderedTemplateIDs()) object["template_id"] = *ids;
  return dva_JSONStringPretty(dva_JSONSafeDictionary(object), true);
}

void DVAMAdNetworkConnectorNativeRenderedAd::didReceiveMediatedNativeAd(std::optional<bool>,
                                                                        std::shared_ptr<DVAMediatedNativeAdContent> ad) {
  auto json = ad ? assetsFromMediatedNativeAd(*ad) : std::nullopt;
  // A missing ad and one without usable assets end alike: the try fails and the manager can move
  // on to the next network.
  if (!json) {
    DVAError error{"adapter:didReceiveMediatedNativeAd:", 0, "Unable to convert native ad assets to JSON.", std::nullopt};
    if (auto manager = adManager()) manager->adRequestFailedFromConnectorWithError(shared_from_this(), error);
    return;
  }
  std::shared_ptr<DVAAdView> view = DVAAdView::initWithFrame({});
  view->loadHTMLStringBaseURL(networkConfig_->nativeRenderedHTMLTemplate().value_or(""),
                              networkConfig_->nativeRenderedAdBaseURL().value_or(""));
  // Stored before the manager is told, so code that runs during that call can already get the view
  // from renderedAdView.
  renderedAdView_ = view;
  // The rendered ad is handed over like a banner's view, so the try ends as soon as it is ready,
  // and counts its impression as a banner's does (which also clears the adapter timings).
  if (auto manager = adManager()) manager->adRequestReturnsFromConnectorWithView(shared_from_this(), view);
  reportImpression();
}

// ---- making connectors ----

bool DVAMIsConnectorClass(const std::string& className) {
  // Has to accept the same names as DVAMMakeConnector. A name passed here but unknown there would
  // leave the caller with a null connector.
  return className == kDVAMAdNetworkConnectorBanner || className == kDVAMAdNetworkConnectorInterstitial ||
         className == kDVAMAdNetworkConnectorNativeAd || className == kDVAMAdNetworkConnectorNativeRenderedAd;
}

std::shared_ptr<DVAMAdNetworkConnectorBase> DVAMMakeConnector(const std::string& className,
                                                              std::shared_ptr<const DVAMConfig> config,
                                                              std::shared_ptr<const DVAMAdNetworkConfig> networkConfig) {
  // The connector comes back without manager or adapter: setAdManager and setUpAdapter have to run
  // before an ad is asked for. The second is a separate step because it needs the shared_ptr made
  // here.
  if (className == kDVAMAdNetworkConnectorBanner)
    return std::make_shared<DVAMAdNetworkConnectorBanner>(std::move(config), std::move(networkConfig));
  if (className == kDVAMAdNetworkConnectorInterstitial)
    return std::make_shared<DVAMAdNetworkConnectorInterstitial>(std::move(config), std::move(networkConfig));
  if (className == kDVAMAdNetworkConnectorNativeAd)
    return std::make_shared<DVAMAdNetworkConnectorNativeAd>(std::move(config), std::move(networkConfig));
  if (className == kDVAMAdNetworkConnectorNativeRenderedAd)
    return std::make_shared<DVAMAdNetworkConnectorNativeRenderedAd>(std::move(config), std::move(networkConfig));
  // An unknown class name gives null, which the caller has to check.
  return nullptr;
}

}  // namespace brimvale::ads
