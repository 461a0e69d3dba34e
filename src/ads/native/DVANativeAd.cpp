/*
 * Carries a native ad from set-up through clicks, impression and asset loading to its end. An ad
 * is set up from a response's ad object, which fills adConfiguration_, or from a network's ad,
 * which fills mediatedNativeAd_, and later steps test which of the two is there. Clicks pass
 * through the press ledger of the slot's ad view before they are counted, then go to the page and
 * the network. Asset loading compares the requested names with the completed ones after each
 * result, and the time-out or a failed required asset ends it early. Work put off to the main
 * thread holds the ad weakly, so a late block finds nothing once the ad is gone.
 */
#include "ads/native/DVANativeAd.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAOverlayView.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Url.h"
#include "network/ServiceUrl.h"

namespace brimvale::ads {

namespace {

// Keys are matched as exact text, so "1" is found but "01" or " 1" is not. The table is built on
// the first call and then shared.
const std::map<std::string, DVANativeAdClass>& adLoaderTable() {
  static const std::map<std::string, DVANativeAdClass> table{
      {"1", kDVANativeArticleAdClass}, {"2", kDVANativeStoreAdClass}, {"3", kDVANativeCustomTemplateAdClass}};
  return table;
}

// Keyed by format first and then by the template number in decimal text, so both parts must match
// for a class to be found.
const std::map<std::string, std::map<std::string, DVANativeAdClass>>& formatTable() {
  static const std::map<std::string, std::map<std::string, DVANativeAdClass>> table{
      {"native", {{"1", kDVANativeArticleAdClass}, {"2", kDVANativeStoreAdClass}, {"3", kDVANativeCustomTemplateAdClass}}}};
  return table;
}

// The leading whole number of a text ("2", " 3x"), 0 when there is none.
long integerValueOfText(const std::string& text) {
  // std::from_chars skips no white space and takes no plus sign, so both are stepped over by hand.
  // " +2x" starts at the 2 and gives 2.
  std::size_t at = text.find_first_not_of(" \t\n");
  if (at == std::string::npos) return 0;
  if (text[at] == '+') ++at;
  long value = 0;
  // When no digits follow, or the number is too large for a long, from_chars leaves value as it
  // was, so the result is 0.
  std::from_chars(text.data() + at, text.data() + text.size(), value);
  return value;
}

// Accepts the number as text, as an integer or as a real, since a response may write it in any of
// these ways. A real loses its fraction: 2.0 and 2.7 both give 2. The result 0 stands for no
// template, as no table has an entry for it.
long templateNumberOf(const foundation::Value* value) {
  if (!value) return 0;
  if (const auto* text = value->get<std::string>()) return integerValueOfText(*text);
  if (const auto* whole = value->get<std::int64_t>()) return static_cast<long>(*whole);
  // Template numbers are small: anything else (not finite, or too large to be one) names none.
  if (const auto* real = value->get<double>(); real && std::isfinite(*real) && std::fabs(*real) < 1e9)
    return static_cast<long>(*real);
  return 0;
}

// A missing key, or one that holds no list, gives an empty set. Elements that are not text are
// skipped and repeated ones collapse into one.
std::set<std::string> stringSet(const foundation::Dictionary& d, const char* key) {
  std::set<std::string> out;
  if (const auto* list = dva_objectForKeyIfIsKindOf<foundation::Array>(d, key)) {
    for (const auto& element : *list) {
      if (const auto* text = element.get<std::string>()) out.insert(*text);
    }
  }
  return out;
}

}  // namespace

std::optional<DVANativeAdClass> DVANativeAdClassForAdLoaderAdType(const std::string& adType,
                                                                  std::optional<DVAError>* error) {
  const auto& table = adLoaderTable();
  if (auto it = table.find(adType); it != table.end()) return it->second;
  if (error) *error = dva_errorWithDomain("com.deviri.ads", 12, "Invalid ad format requested: \"" + adType + "\".");
  return std::nullopt;
}

std::optional<DVANativeAdClass> DVANativeAdClassForAdConfiguration(const std::string& format, long templateNumber,
                                                                   std::optional<DVAError>* error) {
  // The table's inner keys are text, so the number is turned back into its plain decimal form: a
  // template_id of " 2" was read as 2 and is looked up here as "2".
  const std::string number = std::to_string(templateNumber);
  const auto& table = formatTable();
  if (auto outer = table.find(format); outer != table.end()) {
    // A known format with an unknown number falls through to the same error as an unknown format.
    if (auto inner = outer->second.find(number); inner != outer->second.end()) return inner->second;
  }
  if (error) *error = dva_errorWithCode(3, "Invalid ad format: \"" + format + "\", " + number + ".");
  return std::nullopt;
}

void DVANativeAdInstallAdLoaderClassLookup() {
  static std::once_flag once;
  // Repeated calls install the lookup once. It passes no error pointer, so an unknown type reaches
  // the loader configuration as an empty result only.
  std::call_once(once, [] {
    DVAAdLoaderConfiguration::setNativeAdClassLookup(
        [](const std::string& adType) { return DVANativeAdClassForAdLoaderAdType(adType); });
  });
}

DVANativeAd::~DVANativeAd() {
  if (assetLoadTimeout_) assetLoadTimeout_->invalidate();
  stopObservingMediatedNativeAd();
  // Its pictures' transfers end now: one held for a decoder's turn would keep its connection. Its
  // weak pointer, expired by now, still tells its loads from other ads'.
  DVANativeAdImage::cancelLoadsOf(weak_from_this());
}

std::optional<foundation::Dictionary> DVANativeAd::firstAdObjectInAdConfigurationDictionary(
    const foundation::Dictionary& configuration) {
  const auto* ads = dva_objectForKeyIfIsKindOf<foundation::Array>(configuration, "ads");
  if (!ads || ads->empty()) return std::nullopt;
  // Only the front element is looked at: when it is not a dictionary the result is empty, even if
  // a later element is one.
  const auto* first = ads->front().get<foundation::Dictionary>();
  if (!first) return std::nullopt;
  return *first;
}

std::optional<DVANativeAdClass> DVANativeAd::classFromAdConfigurationDictionary(
    const foundation::Dictionary& configuration) {
  auto ad = firstAdObjectInAdConfigurationDictionary(configuration);
  if (!ad) return std::nullopt;
  // A missing type becomes the empty text and a missing template_id becomes 0; neither is in the
  // table, so the result is empty. Type "native" with template_id "3" gives
  // kDVANativeCustomTemplateAdClass.
  const auto* type = dva_objectForKeyIfIsKindOf<std::string>(*ad, "type");
  auto it = ad->find("template_id");
  return DVANativeAdClassForAdConfiguration(type ? *type : "", templateNumberOf(it == ad->end() ? nullptr : &it->second));
}

std::optional<DVANativeAdClass> DVANativeAd::classFromMediatedNativeAd(const DVAMediatedNativeAd& mediatedAd) {
  // A null ad needs no test of its own, since dynamic_cast of a null pointer gives null and both
  // tests then fail.
  if (dynamic_cast<const DVAMediatedNativeStoreAd*>(mediatedAd.ad.get())) return kDVANativeStoreAdClass;
  if (dynamic_cast<const DVAMediatedNativeArticleAd*>(mediatedAd.ad.get())) return kDVANativeArticleAdClass;
  return std::nullopt;
}

std::string DVANativeAd::supportHTMLURL() {
  if (auto configured = DVAFlagStore::standard().string("native_ad_support_url"); configured && !configured->empty()) {
    // The page runs with the ad view's powers: its address follows the rule of the ad host's own
    // (https, or plain http to a loopback address; no user information, query or fragment).
    network::ServiceUrl checked = network::ServiceUrl::check(*configured);
    if (checked.accepted()) return *configured;
    // The last refused text is shared by all ads, and the mutex guards it because this static
    // method may be called from more than one thread.
    static std::mutex mutex;
    static std::string lastRefused;
    std::lock_guard lock(mutex);
    // Only the latest refusal is remembered. The same setting asked for repeatedly logs one line,
    // but settings A, B and A again log three.
    if (lastRefused != *configured) {
      lastRefused = *configured;
      DVALogger::sharedInstance().logPublicMessage("Ignoring the native ads page URL setting: " + checked.refusal);
    }
  }
  return DVAAdServerBaseURL() + kDVANativeAdsPagePath;
}

void DVANativeAd::initWithDictionaryOptions(const foundation::Dictionary& adObject) {
  adConfiguration_ = adObject;
  adNetworkClassName_ = kDVAMAdapterDeviriDaRazAds;
  const auto* tracking = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(adObject, "tracking_urls_and_actions");
  // Without tracking entries the URL sets and click actions stay empty, while the ad object itself
  // is already kept, so clicks can still reach the page.
  if (!tracking) return;
  if (const auto* url = dva_objectForKeyIfIsKindOf<std::string>(*tracking, "deviri_click_tracking_url")) {
    deviriClickTrackingURLString_ = *url;
  }
  thirdPartyClickTrackingURLs_ = stringSet(*tracking, "third_party_click_tracking_urls");
  impressionTrackingURLs_ = stringSet(*tracking, "impression_tracking_urls");
  if (const auto* actions = dva_objectForKeyIfIsKindOf<foundation::Array>(*tracking, "click_actions")) {
    clickActions_ = *actions;
  }
}

// The pointer must not be null, as it is used at once. Its inner ad may be null: then there are no
// extra assets and nothing is observed.
void DVANativeAd::initWithMediatedNativeAd(std::shared_ptr<DVAMediatedNativeAd> mediatedAd) {
  mediatedNativeAd_ = std::move(mediatedAd);
  adNetworkClassName_ = mediatedNativeAd_->adNetworkClassName();
  if (mediatedNativeAd_->ad) extraAssets_ = mediatedNativeAd_->ad->extraAssets();
  observeNotificationsFromMediatedNativeAd();
}

void DVANativeAd::observeNotificationsFromMediatedNativeAd() {
  if (!mediatedNativeAd_ || !mediatedNativeAd_->ad) return;
  // An object with several bases can have a different address for each, so the cast fixes which
  // one names the sender. A notification posted with another base's address would not compare
  // equal.
  const void* sender = static_cast<const DVAMediatedNativeAdContent*>(mediatedNativeAd_->ad.get());
  std::weak_ptr<DVANativeAd> weak = weak_from_this();
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Networks post from threads of their own; the wrapper, the connector and the delegate are
  // main-thread objects.
  mediatedAdObservers_.push_back(center.addObserver(
      kDVAMediatedNativeAdDidRecordClickNotification,
      [weak](const foundation::Notification&) {
        // The ad is locked inside the main-thread block, not on the posting thread, so if this
        // turns out to be the last reference the ad is destroyed on the main thread.
        DVARunOnMainThread([weak] {
          auto self = weak.lock();
          if (self && self->mediatedNativeAd_) self->mediatedNativeAd_->reportAdNetworkClick();
        });
      },
      sender));
  // Each row pairs a notification with the delegate method it becomes and the word written to the
  // trace. A null word means the event is passed on without a trace line.
  const std::tuple<const char*, void (DVANativeAdDelegate::*)(DVANativeAd&), const char*> screenEvents[] = {
      {kDVAMediatedNativeAdWillPresentScreenNotification, &DVANativeAdDelegate::nativeAdWillPresentScreen, "presented"},
      {kDVAMediatedNativeAdWillDismissScreenNotification, &DVANativeAdDelegate::nativeAdWillDismissScreen, nullptr},
      {kDVAMediatedNativeAdDidDismissScreenNotification, &DVANativeAdDelegate::nativeAdDidDismissScreen, "dismissed"},
      {kDVAMediatedNativeAdWillLeaveApplicationNotification, &DVANativeAdDelegate::nativeAdWillLeaveApplication,
       "leave_app"},
  };
  // The method pointer and the word are copied into each block by name, because the table is a
  // local that is gone when a notification arrives. The words are literals, so their pointers stay
  // valid.
  for (const auto& [name, event, what] : screenEvents) {
    mediatedAdObservers_.push_back(center.addObserver(
        name,
        // Not locked here: the last owner must not let the ad go on the network's thread.
        [weak, event = event, what = what](const foundation::Notification&) { forwardScreenEvent(weak, event, what); },
        sender));
  }
}

void DVANativeAd::stopObservingMediatedNativeAd() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Tokens are dropped after removal, so a second call does nothing. A block already queued for
  // the main thread may still run, and its weak pointer decides whether it acts.
  for (auto token : mediatedAdObservers_) center.removeObserver(token);
  mediatedAdObservers_.clear();
}

DVAOverlayView* DVANativeAd::overlayView() {
  // Created hidden, and tied to the slot's ad view if there is one by now; otherwise setSlot ties
  // it later. Without makesOverlayView_ this stays null however often it is asked for.
  if (!overlayView_ && makesOverlayView_) {
    overlayView_ = std::make_unique<DVAOverlayView>();
    overlayView_->setHidden(true);
    if (slot_ && slot_->adView()) overlayView_->setAdView(slot_->adView());
  }
  return overlayView_.get();
}

void DVANativeAd::nativeAdViewPolicyDidStartedTrackingView(DVANativeAdViewPolicy&, uikit::View& view) {
  // The temporary shared pointer keeps the controller alive until the call returns. The controller
  // passed is null when none was set or it has gone.
  if (mediatedNativeAd_) mediatedNativeAd_->reportMediatedAdRenderedInViewViewController(&view, rootViewController().get());
}

const DVANativeAdImageAdLoaderOptions* DVANativeAd::imageOptions(const Options* options) {
  if (!options) return nullptr;
  // Options are keyed by their type, and the cast then confirms the stored object really is of
  // that type. The pointer returned belongs to the options and must not outlive them.
  auto it = options->find(typeid(DVANativeAdImageAdLoaderOptions));
  return it == options->end() ? nullptr : dynamic_cast<const DVANativeAdImageAdLoaderOptions*>(it->second.get());
}

void DVANativeAd::setSlot(std::shared_ptr<DVASlot> slot) {
  if (slot == slot_) return;
  slot_ = std::move(slot);
  // shared_from_this throws when no shared pointer owns the ad, so a slot must not be set from a
  // constructor.
  if (slot_) slot_->setAdEventDelegate(std::static_pointer_cast<DVASlotAdEventDelegate>(shared_from_this()));
  // The overlay follows the ad view that runs this ad's page.
  if (overlayView_) overlayView_->setAdView(slot_ ? slot_->adView() : nullptr);
}

bool DVANativeAd::hasValidConfigurationForRequestParameters(const foundation::Dictionary*) const { return true; }

void DVANativeAd::trace(const std::string& what) const {
  if (DVAAdTraceEnabled()) DVAAdTraceRecord("native", adUnitID_, what);
}

void DVANativeAd::performClickOnViewAssetNameEnvironment(uikit::View* view, const std::string& assetName,
                                                         const std::optional<foundation::Dictionary>& environment) {
  // One line per press that reaches the page or the network (which may count it again itself).
  const bool counted = countsClick();
  if (counted && !assetName.empty() && (adConfiguration_ || mediatedNativeAd_)) trace("click");
  // The page is told of each report, counted or not, while the network below hears only the
  // counted ones. countsClick has run by now, so a press is used up even when the asset name is
  // empty.
  sendClickToNativeAdsPage(assetName, environment);
  if (mediatedNativeAd_ && counted) {
    mediatedNativeAd_->reportClickOnAssetWithWithNameViewViewController(assetName, view, rootViewController().get());
  }
}

void DVANativeAd::recordPress(uikit::View* view, PressUse use) {
  DVAAdView* page = slot_ ? slot_->adView() : nullptr;
  if (!page) return;
  const auto now = DVAPressLedger::Clock::now();
  page->pressLedger().recordPress(now);
  // The same time is given to both calls, so the press marked as spent is the one just recorded
  // and not an earlier one.
  if (use == PressUse::CountOnly) page->pressLedger().spend(now);
  // A null view is stored too, which replaces the view of an earlier press.
  page->setPublisherView(view);
}

bool DVANativeAd::countsClick() {
  DVAAdView* page = slot_ ? slot_->adView() : nullptr;
  if (!page) return true;
  auto& ledger = page->pressLedger();
  // Two steps can refuse: the ledger may have no press to offer, or countClick may turn down the
  // one it offered. Both must succeed for the click to count.
  auto press = ledger.pressToCount("a click on the native ad");
  return press && ledger.countClick(*press, DVAPressLedger::ClickRecord::NativeEvent);
}

void DVANativeAd::sendClickToNativeAdsPage(const std::string& assetName,
                                           const std::optional<foundation::Dictionary>& environment) {
  if (assetName.empty() || !adConfiguration_) return;
  foundation::Dictionary click = environment.value_or(foundation::Dictionary{});
  // Written after the environment is copied in, so entries named "ad" or "click" in the
  // environment are replaced by these.
  click["ad"] = *adConfiguration_;
  click["click"] = foundation::Dictionary{
      {"template", clickActionTemplateID()}, {"asset", assetName}, {"sdk_version", kDVANativeAdsSDKVersion}};
  auto json = dva_JSONStringPretty(click, false);
  // A click that cannot be written as JSON is dropped for the page only; the caller still goes on
  // to report it to the network.
  if (!json) return;
  std::weak_ptr<DVANativeAd> weak = weak_from_this();
  // The script text is fixed now, but the slot and its view are looked up when the block runs, so
  // a slot replaced in between receives the click.
  DVARunOnMainThread([weak, script = "deviri.vaza.nativeAds.handleClickVmsg(" + *json + ")"] {
    auto self = weak.lock();
    if (self && self->slot_ && self->slot_->adView()) self->slot_->adView()->evaluateJavaScript(script);
  });
}

void DVANativeAd::recordImpression() {
  if (hasRecordedImpression_) return;
  foundation::Array urls;
  // The URLs come from a set, so one that the response listed twice is pinged once.
  for (const auto& url : impressionTrackingURLs_) urls.emplace_back(url);
  DVAClickTrackerCollection::sharedInstance().trackURLsCacheEnabled(urls, false);
  // Set before the network is told, so a call that comes back here from reportImpression returns
  // at the first test.
  hasRecordedImpression_ = true;
  trace("impression");
  // Once, like our own: every report would count another impression for the network.
  if (mediatedNativeAd_) mediatedNativeAd_->reportImpression();
}

// ---- assets ----

void DVANativeAd::loadAssetsWithCompletionHandler(Completion completion) {
  {
    std::lock_guard lock(lock_);
    assetLoadCompletionHandlers_.push_back(std::move(completion));
  }
  std::weak_ptr<DVANativeAd> weak = weak_from_this();
  // The check waits for a later main-queue turn, so the completion is never called from inside
  // this method. A format must have added its requested names by that turn: with none requested,
  // the callers are told at once that loading succeeded.
  dispatch::main().async([weak] {
    if (auto self = weak.lock()) self->notifyLoadingDelegateIfAllRequestedAssetsHaveLoaded();
  });
}

namespace {
std::atomic<double> assetLoadTimeoutSeconds{kDVANativeAdAssetLoadTimeoutSeconds};
}

void DVANativeAd::setAssetLoadTimeout(double seconds) {
  // NaN needs its own test because it compares false with everything, so "seconds <= 0" would let
  // it through.
  assetLoadTimeoutSeconds = (std::isnan(seconds) || seconds <= 0) ? kDVANativeAdAssetLoadTimeoutSeconds : seconds;
}

bool DVANativeAd::shouldLoadAssets() {
  {
    // Taken here rather than on a later turn, so two calls in one turn start the loads once.
    std::lock_guard lock(lock_);
    if (assetLoadingStarted_) return false;
    assetLoadingStarted_ = true;
  }
  // However the loads go (a host that never answers, loads waiting their turn behind other ads'),
  // the callers hear within the time-out.
  std::weak_ptr<DVANativeAd> weak = weak_from_this();
  // The ad owns the timer, so the block holds the ad weakly; a strong reference would keep the two
  // alive together.
  assetLoadTimeout_ = DVABlockTimer::scheduledTimerWithTimeInterval(
      assetLoadTimeoutSeconds.load(), false, 0.1, [weak](DVABlockTimer&) {
        auto self = weak.lock();
        if (!self || self->failedToLoadARequiredAsset_) return;
        bool pending = false, requiredPending = false;
        const auto required = self->requiredAssets();
        for (const auto& name : self->requestedAssets_) {
          if (self->completedAssets_.count(name)) continue;
          pending = true;
          // With "headline" and "image" requested, only "headline" required and already completed,
          // pending is true and requiredPending false, so the message speaks of optional assets.
          requiredPending = requiredPending || required.count(name);
        }
        // With nothing pending the callers have been answered by the last finished asset, and the
        // time-out has no failure to report.
        if (!pending) return;
        // The publisher and the console hear what was still loading.
        DVALogger::sharedInstance().logPublicMessage(
            std::string("The assets of a native ad did not load in time: ") +
            (requiredPending ? "a required asset was still loading." : "only optional assets were still loading."));
        // Set even when only optional assets were late. It makes the failure final: assets that
        // finish afterwards cannot turn it into success, and later callers get the stored error.
        self->failedToLoadARequiredAsset_ = true;
        self->requiredAssetError_ = dva_errorWithCode(
            11, requiredPending ? "Failed to load a required asset." : "An optional asset did not load in time.");
        self->callAndClearAssetLoadCompletionHandlersWithError(self->requiredAssetError_);
      });
  return true;
}

// Each name added here must later be reported as finished or failed. Until then the callers wait,
// and only the time-out started by shouldLoadAssets ends that wait.
void DVANativeAd::addAssetWithNameToRequestedAssets(const std::string& name) { requestedAssets_.insert(name); }

void DVANativeAd::finishedLoadingAssetWithName(const std::optional<std::string>& name) {
  // Without a name nothing is marked as completed, but the check still runs and may answer the
  // waiting callers.
  if (name) completedAssets_.insert(*name);
  notifyLoadingDelegateIfAllRequestedAssetsHaveLoaded();
}

void DVANativeAd::failedToLoadAssetWithName(const std::string& name) {
  // A failed asset counts as completed, so an optional one that fails does not hold the callers
  // back.
  completedAssets_.insert(name);
  // Only the first required failure sets the error. A second one falls through to the check below,
  // which answers any new callers with the error already stored.
  if (!failedToLoadARequiredAsset_ && requiredAssets().count(name)) {
    failedToLoadARequiredAsset_ = true;
    requiredAssetError_ = dva_errorWithCode(11, "Failed to load a required asset.");
    callAndClearAssetLoadCompletionHandlersWithError(requiredAssetError_);
    return;
  }
  notifyLoadingDelegateIfAllRequestedAssetsHaveLoaded();
}

void DVANativeAd::notifyLoadingDelegateIfAllRequestedAssetsHaveLoaded() {
  if (failedToLoadARequiredAsset_) {
    // A caller that came after the failure hears it too rather than waiting for ever.
    callAndClearAssetLoadCompletionHandlersWithError(requiredAssetError_);
    return;
  }
  // Order does not matter and completed names that were never requested are ignored. An empty
  // request set passes straight to success.
  for (const auto& name : requestedAssets_) {
    if (!completedAssets_.count(name)) return;
  }
  callAndClearAssetLoadCompletionHandlersWithError(std::nullopt);
}

void DVANativeAd::callAndClearAssetLoadCompletionHandlersWithError(const std::optional<DVAError>& error) {
  std::vector<Completion> handlers;
  {
    std::lock_guard lock(lock_);
    // Swapping the list out under the lock hands each handler to exactly one answer, even if two
    // results arrive together.
    handlers.swap(assetLoadCompletionHandlers_);
  }
  if (handlers.empty()) return;
  // Handlers run without the lock, so one may call loadAssetsWithCompletionHandler again without a
  // deadlock. The block owns the handlers and a copy of the error and not the ad, so callers are
  // answered even if the ad goes first.
  dispatch::main().async([handlers = std::move(handlers), error] {
    for (const auto& handler : handlers) {
      if (handler) handler(error);
    }
  });
}

std::optional<std::string> DVANativeAd::stringIn(const foundation::Dictionary& d, const char* key) {
  const auto* text = dva_objectForKeyIfIsKindOf<std::string>(d, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// ---- screen events ----

void DVANativeAd::forwardScreenEvent(std::weak_ptr<DVANativeAd> weak, void (DVANativeAdDelegate::*event)(DVANativeAd&),
                                     const char* what) {
  // The text behind the pointer is not copied, so it must outlive the block, as the string
  // literals passed here do.
  DVARunOnMainThread([weak, event, what] {
    auto self = weak.lock();
    if (!self) return;
    // The trace line is written before the delegate is called, and also when there is no delegate.
    if (what) self->trace(what);
    if (auto delegate = self->delegate()) ((*delegate).*event)(*self);
  });
}

void DVANativeAd::slotWillPresentScreen(DVASlot&) {
  // The slot's events take the same path as a network's notifications, so the delegate and the
  // trace see no difference between the two sources.
  forwardScreenEvent(weak_from_this(), &DVANativeAdDelegate::nativeAdWillPresentScreen, "presented");
}
void DVANativeAd::slotWillDismissScreen(DVASlot&) {
  forwardScreenEvent(weak_from_this(), &DVANativeAdDelegate::nativeAdWillDismissScreen, nullptr);
}
void DVANativeAd::slotDidDismissScreen(DVASlot&) {
  forwardScreenEvent(weak_from_this(), &DVANativeAdDelegate::nativeAdDidDismissScreen, "dismissed");
}
void DVANativeAd::slotWillLeaveApplication(DVASlot&) {
  forwardScreenEvent(weak_from_this(), &DVANativeAdDelegate::nativeAdWillLeaveApplication, "leave_app");
}

}  // namespace brimvale::ads
