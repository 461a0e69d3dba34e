#include "ads/render/DVAAdViewDelegate.h"

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAppNotifications.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVALTRVMSGHandler.h"
#include "ads/render/DVAMRAIDVMSGHandler.h"
#include "ads/render/DVAOpenerVMSGHandler.h"
#include "ads/render/DVAPrecacheVMSGHandler.h"
#include "ads/render/DVARadiviVazuVMSGHandler.h"
#include "ads/render/DVARewardedClipAdVMSGHandler.h"
#include "ads/render/DVAVideoPlayerVMSGHandler.h"
#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

// The scheme in lower case, or "" when the text has none.
std::string lowerScheme(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (parsed) return parsed->scheme;
  auto colon = url.find(':');
  return colon == std::string::npos ? std::string() : foundation::text::toLower(url.substr(0, colon));
}

// True the first time for the view whose lifetime this is.
bool firstRefusalFor(std::vector<std::weak_ptr<const void>>& logged, const std::weak_ptr<const void>& view) {
  std::erase_if(logged, [](const auto& seen) { return seen.expired(); });
  for (const auto& seen : logged) {
    if (!seen.owner_before(view) && !view.owner_before(seen)) return false;
  }
  logged.push_back(view);
  return true;
}

}  // namespace

DVAAdViewDelegate::DVAAdViewDelegate() : opener_(std::make_shared<DVAOpener>()) {
  // The handlers every ad view has, in the order they are asked. The video handler goes between
  // the MRAID and the precache one.
  addVMSGHandler(std::make_shared<DVARadiviVazuVMSGHandler>());
  addVMSGHandler(std::make_shared<DVAOpenerVMSGHandler>(opener_));
  addVMSGHandler(std::make_shared<DVADefaultVMSGHandler>());
  addVMSGHandler(DVAMRAIDVMSGHandler::initWithOpener(opener_));
  addVMSGHandler(std::make_shared<DVAVideoPlayerVMSGHandler>());
  addVMSGHandler(std::make_shared<DVAPrecacheVMSGHandler>());
  addVMSGHandler(std::make_shared<DVALTRVMSGHandler>());
  addVMSGHandler(std::make_shared<DVARewardedClipAdVMSGHandler>());
}

DVAAdViewDelegate::~DVAAdViewDelegate() {
  // The opener may be shared with a handler that outlives this delegate for a moment.
  opener_->setViewController({});
  opener_->setSlot({});
  opener_->setAdView(nullptr);
}

void DVAAdViewDelegate::addVMSGHandler(std::shared_ptr<DVAVMSGHandler> handler) {
  if (handler) vmsgHandlers_.push_back(std::move(handler));
}

bool DVAAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView,
                                                                       const webkit::URLRequest& request,
                                                                       webkit::NavigationType type) {
  const std::string& url = request.url;
  if (url.empty()) return false;
  opener_->setNavigationURL(url);
  opener_->setViewController(adView.viewController());
  opener_->setAdView(&adView);
  const std::string scheme = lowerScheme(url);

  if (type == webkit::NavigationType::LinkClicked) {
    auto parsed = foundation::Url::parse(url);
    if (parsed && parsed->hasFragment &&
        dva_absoluteStringWithoutFragmentComponent(url) ==
            dva_absoluteStringWithoutFragmentComponent(adView.request())) {
      return false;  // an anchor of the page already shown
    }
    auto slot = opener_->slot();
    if (scheme.starts_with("http") && slot && slot->isMRAIDEnabled()) {
      opener_->openBrowserToURLSupportedOrientations(url, DVAOpener::kOrientationMaskAll);
      return false;
    }
  }

  if (DVANotification::isNotificationURL(url)) {
    handleVMSGURL(url, adView);
    return false;
  }
  if (scheme == "mailto") {
    opener_->openEmailComposer(url);
    return false;
  }
  if (scheme == "sms") {
    opener_->openSmsComposer(url);
    return false;
  }
  if (scheme == "file") return false;
  if (scheme == "about") return true;
  if (scheme == "deeplink+") {
    DVAFlagStore flags = DVAFlagStore::standard();
    if (!flags.contains("deeplinkplus_enabled") || flags.boolean("deeplinkplus_enabled", true)) {
      handleDeeplinkPlusURL(url, adView);
      return false;
    }
  }
  if (scheme != "http" && scheme != "https") {
    opener_->openApp(url);
    return false;
  }
  if (request.mainFrame == false) {
    // A new window (target=_blank, window.open): ad views open none, so the page goes where a
    // click's page goes, and the ad view keeps its own URL.
    auto slot = opener_->slot();
    opener_->openApp(slot ? slot->gestureClickURLWithURL(url) : url);
    return false;
  }
  if (url != adView.URL()) adView.setURLForView(url);
  return true;
}

void DVAAdViewDelegate::handleVMSGURL(const std::string& url, DVAAdView& adView) {
  // Parsed and handled on the main queue, which keeps a creative's messages in the order it sent
  // them; handlers added after this point do not see the message.
  Handlers handlers = vmsgHandlers_;
  DVAAdView* view = &adView;
  std::weak_ptr<const void> alive = adView.lifetime();
  dispatch::main().async([url, handlers = std::move(handlers), view, alive, logged = refusalsLogged_] {
    if (alive.expired()) return;
    auto notification = DVANotification::initWithNotificationURL(url);
    if (!notification) return;
    for (const auto& handler : handlers) {
      if (handler->handleNotification(*notification, view)) return;
    }
    // A page never speaks for the app: its messages may not carry the names of the app's own
    // events (its state, full-screen presentations, usage reporting, crash records ...).
    if (DVAIsAppNotificationName(notification->name())) {
      if (firstRefusalFor(*logged, alive)) {
        DVALogger::sharedInstance().logPublicMessage("Refused the message \"" + notification->name() +
                                                     "\" of an ad page: it is the name of one of the app's own "
                                                     "notifications, which a page may not post.");
      }
      return;
    }
    // Nobody here knows the name: other parts of the app may.
    dispatch::main().async([notification = std::move(*notification), view] {
      foundation::Dictionary info;
      for (const auto& [key, value] : notification.parameters()) info[key] = value;
      foundation::NotificationCenter::defaultCenter().post(notification.name(), view, std::move(info));
    });
  });
}

void DVAAdViewDelegate::handleDeeplinkPlusURL(const std::string& url, DVAAdView& adView) {
  if (!dva_isHostEqualToString(url, "navigate", true)) return;
  auto primary = dva_parameterValueForKey(url, "primaryUrl");
  if (!primary || !foundation::Url::parse(*primary)) return;
  auto primaryTrackers = dva_parameterValuesForKey(url, "primaryTrackingUrl");
  auto fallback = dva_parameterValueForKey(url, "fallbackUrl");
  auto fallbackTrackers = dva_parameterValuesForKey(url, "fallbackTrackingUrl");

  auto answers = DVADevice::sharedInstance().canOpenURLs({*primary});
  std::optional<std::string> target;
  std::optional<std::vector<std::string>> trackers;
  if (answers[*primary]) {
    target = primary;
    trackers = primaryTrackers;
  } else {
    if (fallback && foundation::Url::parse(*fallback)) target = fallback;
    trackers = fallbackTrackers;
  }
  // The trackers count a visit, so they are pinged only when the URL really opened.
  if (!target || !opener_->openApp(*target) || !trackers) return;
  // The page wrote them, as many as it likes: counted and capped with its other trackers.
  for (const auto& tracker : *trackers) {
    if (!foundation::Url::parse(tracker)) continue;
    DVAClickTrackerCollection::sharedInstance().trackURLForPage(tracker, adView.adToken(),
                                                                "deeplink+", adView.guestPage(),
                                                                /*cacheEnabled=*/false);
  }
}

void DVAAdViewDelegate::adViewDidStartLoad(DVAAdView&) {}

void DVAAdViewDelegate::adViewDidFailLoadWithError(DVAAdView&, const webkit::NavigationError&) {}

void DVAAdViewDelegate::adViewDidFinishLoad(DVAAdView& adView) {
  tellLoadedPageItsOrientation(adView);
  hasLoadedAtLeastOnce_ = true;
}

void DVAAdViewDelegate::tellLoadedPageItsOrientation(DVAAdView& adView) {
  adView.forceRotateHTMLToOrientation(DVADevice::sharedInstance().statusBarOrientation());
}

void DVAAdViewDelegate::adViewDidMoveToPlacement(DVAAdView&, const void*) {
  Handlers handlers = vmsgHandlers_;
  DVARunOnMainThread([handlers = std::move(handlers)] {
    for (const auto& handler : handlers) handler->flushBuffer();
  });
}

}  // namespace brimvale::ads
