/*
 * Decides whether a page's script request gets an ad script instead of the original, and fetches
 * and delivers that script. A process-wide record under one lock holds three script addresses, a
 * switch and a counter; its accessors first run a one-time set-up that installs handleRequest as
 * the web view's hook. A request that passes canInitWithRequest gets a temporary interceptor,
 * whose constructor picks the address from the ad view and whose startLoading downloads it. Other
 * requests load their original under a connection rule. The lock is not recursive, so nothing that
 * takes it may be called while it is held.
 */
#include "ads/render/DVAMRAIDInterceptor.h"

#include <mutex>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVAOrientation.h"
#include "ads/model/DVAAdURLStash.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVARenderSlot.h"
#include "foundation/Url.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

namespace {

struct Settings {
  std::mutex lock;
  std::optional<std::string> banner, interstitial, expandedBanner;
  std::set<std::string> implementationPaths;
  bool allowed = true;
  long counter = 0;

  // Under the lock: the set changes only while all three paths are known.
  void updateImplementationsPaths() {
    // Clearing one path leaves the previous set in force, so the old addresses still count as ours
    // until all three are known again.
    if (banner && interstitial && expandedBanner) implementationPaths = {*banner, *interstitial, *expandedBanner};
  }
};

Settings& settings() {
  static Settings s;
  return s;
}

// Declared early because set and get need it, while its body uses storeDefaultPaths further down.
void initialize();

// Writes without calling initialize, because storeDefaultPaths runs inside initialize's call_once,
// and entering the same once flag again from there would deadlock.
void store(std::optional<std::string> Settings::*field, std::optional<std::string> value) {
  auto& s = settings();
  std::lock_guard guard(s.lock);
  if (s.*field == value) return;
  s.*field = std::move(value);
  s.updateImplementationsPaths();
}

// The set-up must come first: if it ran after the write, its defaults would replace the caller's
// value.
void set(std::optional<std::string> Settings::*field, std::optional<std::string> value) {
  initialize();
  store(field, std::move(value));
}

// The default paths begin with a slash, so trailing slashes are cut from the host first: a host
// ending in "//" still joins with a single slash.
void storeDefaultPaths() {
  std::string host = DVAAdServerBaseURL();
  if (host.empty()) host = "https://ads.deviri.example";
  while (!host.empty() && host.back() == '/') host.pop_back();
  store(&Settings::banner, host + DVAMRAIDInterceptor::kDefaultBannerPath);
  store(&Settings::expandedBanner, host + DVAMRAIDInterceptor::kDefaultExpandedBannerPath);
  store(&Settings::interstitial, host + DVAMRAIDInterceptor::kDefaultInterstitialPath);
}

std::optional<std::string> get(std::optional<std::string> Settings::*field) {
  initialize();
  auto& s = settings();
  std::lock_guard guard(s.lock);
  return s.*field;
}

// Once per process, like a class's own set-up: the defaults, the web view's hand-over, allowed.
void initialize() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until the defaults are stored, so none of
  // them sees an empty path.
  std::call_once(once, [] {
    webkit::setInterceptedScriptHandler(&DVAMRAIDInterceptor::handleRequest);
    webkit::setInterceptedScriptRefusalLog(
        [](const std::string& line) { DVALogger::sharedInstance().logPublicMessage(line); });
    storeDefaultPaths();
    // Taken only after storeDefaultPaths has returned, since store locks the same mutex.
    std::lock_guard guard(settings().lock);
    settings().allowed = true;
  });
}

// The original of a page's "mraid.js" is fetched where the core page's fetches may go: a public
// address, or the ad host itself.
webkit::PageConnectionRule pageConnectionRule() {
  // The ad host is copied when the rule is built, so one fetch is judged against one host
  // throughout, whatever the settings become meanwhile.
  return [adHost = DVAAdServerBaseURL()](const std::string& hop, const network::IpAddress& address, std::uint16_t port) {
    // A value here is the reason for a refusal and no value means permitted, hence the negated
    // return below.
    auto refusal = DVACoreFetchConnectionRefusal(hop, address, port, adHost);
    if (refusal) {
      DVALogBoundOnce("/page-script/address", "Refused to fetch " + hop + " for a page's script request: " + *refusal +
                                                  ". Further refusals of this kind are not logged.");
    }
    return !refusal;
  };
}

// The host must be present too: a text can parse with a web scheme and still name no server.
bool isWebURL(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

}  // namespace

void DVAMRAIDInterceptor::setBannerImplementationPath(std::optional<std::string> path) {
  set(&Settings::banner, std::move(path));
}
void DVAMRAIDInterceptor::setInterstitialImplementationPath(std::optional<std::string> path) {
  set(&Settings::interstitial, std::move(path));
}
void DVAMRAIDInterceptor::setExpandedBannerImplementationPath(std::optional<std::string> path) {
  set(&Settings::expandedBanner, std::move(path));
}
std::optional<std::string> DVAMRAIDInterceptor::bannerImplementationPath() { return get(&Settings::banner); }
std::optional<std::string> DVAMRAIDInterceptor::interstitialImplementationPath() { return get(&Settings::interstitial); }
std::optional<std::string> DVAMRAIDInterceptor::expandedBannerImplementationPath() {
  return get(&Settings::expandedBanner);
}

void DVAMRAIDInterceptor::resetToDefaultPaths() {
  initialize();
  storeDefaultPaths();
}

// Compares the whole text, so an implementation path with a query added to it is not recognised.
bool DVAMRAIDInterceptor::urlIsAnImplementationPath(const std::string& url) {
  initialize();
  std::lock_guard guard(settings().lock);
  return settings().implementationPaths.count(url) > 0;
}

void DVAMRAIDInterceptor::allow() {
  initialize();
  std::lock_guard guard(settings().lock);
  settings().allowed = true;
}
// Leaves the counter alone, so after a later allow() the loads that still hold a raise are served
// again.
void DVAMRAIDInterceptor::disallow() {
  initialize();
  std::lock_guard guard(settings().lock);
  settings().allowed = false;
}
bool DVAMRAIDInterceptor::isAllowed() {
  initialize();
  std::lock_guard guard(settings().lock);
  return settings().allowed;
}
// Raises add up: with two loads under way the counter is 2, and when one lowers it to 1 the
// requests stay open for the other.
void DVAMRAIDInterceptor::enableCanInitWithRequest() {
  initialize();
  std::lock_guard guard(settings().lock);
  settings().counter++;
}
void DVAMRAIDInterceptor::disableCanInitWithRequest() {
  initialize();
  std::lock_guard guard(settings().lock);
  // Never below zero: a lowering without its raise must not hold the next raise back.
  if (settings().counter > 0) settings().counter--;
}
long DVAMRAIDInterceptor::canInitWithRequestCounter() {
  initialize();
  std::lock_guard guard(settings().lock);
  return settings().counter;
}
// Drops all holds at once. Lowerings that those loads still make stop at zero as long as no new
// raise has come in between.
void DVAMRAIDInterceptor::resetCanInitWithRequestCounter() {
  initialize();
  std::lock_guard guard(settings().lock);
  settings().counter = 0;
}

bool DVAMRAIDInterceptor::canInitWithRequestIsEnabled() {
  initialize();
  {
    std::lock_guard guard(settings().lock);
    if (!settings().allowed || settings().counter == 0) return false;
  }
  // The stash has its own lock, never taken under ours.
  return DVAAdURLStash::hasStashedURLs();
}

// The implementation-path test comes first, so a configured script that is itself called
// "mraid.js" is not redirected again. In "/a/b/mraid.js" the last slash is at 4 and the name
// starts at 5; a path without a slash is compared from 0.
bool DVAMRAIDInterceptor::shouldRedirectForMRAID(const std::string& url) {
  if (urlIsAnImplementationPath(url)) return false;
  auto parsed = foundation::Url::parse(url);
  if (!parsed) return false;
  const std::string& path = parsed->path;
  auto slash = path.rfind('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1) == "mraid.js";
}

std::optional<std::string> DVAMRAIDInterceptor::refererURLFromRequest(const webkit::InterceptedScriptRequest& request) {
  // Parsing only validates here; the text is returned as received, because it serves as the key
  // for the stash lookup.
  if (request.referer.empty() || !foundation::Url::parse(request.referer)) return std::nullopt;
  return request.referer;
}

std::shared_ptr<uikit::View> DVAMRAIDInterceptor::viewForRequest(const webkit::InterceptedScriptRequest& request) {
  // Two ad views may show pages at one address (a banner and an interstitial from one ad host):
  // the page itself tells them apart, the stash cannot.
  if (auto adView = DVAAdView::adViewShowingPage(request.pageID)) return adView;
  auto referer = refererURLFromRequest(request);
  return referer ? DVAAdURLStash::viewForURL(*referer) : nullptr;
}

// The state and the URL are tested before the view is looked up, so ordinary script requests cost
// no search through the ad views.
bool DVAMRAIDInterceptor::canInitWithRequest(const webkit::InterceptedScriptRequest& request) {
  if (!canInitWithRequestIsEnabled() || !shouldRedirectForMRAID(request.url)) return false;
  return viewForRequest(request) != nullptr;
}

DVAMRAIDInterceptor::DVAMRAIDInterceptor(const webkit::InterceptedScriptRequest& request) : guestPage_(request.pageID) {
  auto view = viewForRequest(request);
  // With neither a view nor a page address the location stays empty, and startLoading then fails
  // the request. A page address alone goes on and ends at the expanded-banner script.
  if (!view && !refererURLFromRequest(request)) return;
  // The stash may hold a view of another type; the cast then gives null, no delegate is found, and
  // the expanded-banner script is chosen.
  auto* adView = dynamic_cast<DVAAdView*>(view.get());
  if (adView) guestPage_ = adView->guestPage();
  auto delegate = adView ? adView->delegate() : nullptr;
  auto slotDelegate = std::dynamic_pointer_cast<DVAAdViewDelegate>(delegate);
  if (slotDelegate && slotDelegate->servesSlotAdView()) {
    // A slot that is already gone counts as a banner slot, since only a live slot can say it is an
    // interstitial.
    auto slot = slotDelegate->servedSlot();
    mraidLocationToLoad_ = slot && slot->adType().isInterstitial() ? interstitialImplementationPath()
                                                                   : bannerImplementationPath();
  } else {
    mraidLocationToLoad_ = expandedBannerImplementationPath();
  }
}

void DVAMRAIDInterceptor::startLoading(std::shared_ptr<webkit::InterceptedScriptReply> reply) const {
  if (!mraidLocationToLoad_) return reply->fail("No MRAID implementation script for this ad view.");
  // The path comes from the ad host's settings: a local file or another scheme never reaches ad
  // content.
  if (!isWebURL(*mraidLocationToLoad_)) {
    DVALogBoundOnce("/mraid-script/" + std::to_string(guestPage_) + "/scheme",
                    "Refused MRAID implementation script " + *mraidLocationToLoad_);
    return reply->fail("The MRAID implementation script is not a web URL.");
  }
  network::HttpRequest request;
  request.url = *mraidLocationToLoad_;
  request.timeout = kScriptTimeout;
  request.maxBodyBytes = kScriptMaxBytes;
  // The check above covers only the first address; a redirect could still lead to another scheme,
  // so its target must pass the same test.
  request.allowRedirect = [](const std::string& url) { return isWebURL(url); };
  request.guest = true;  // a page's request: it leaves the app's own their connections
  request.guestPage = guestPage_;
  // Only where the core page's fetches may go: the ad host's settings could name a server of this
  // machine or its network, and its answer would run in the ad's page.
  auto refusal = std::make_shared<std::string>();  // written on the client's thread, read once it ends
  request.allowConnection = [refusal, adHost = DVAAdServerBaseURL()](const std::string& hop, const network::IpAddress& address,
                                                                     std::uint16_t port) {
    auto why = DVACoreFetchConnectionRefusal(hop, address, port, adHost);
    if (why) *refusal = *why;
    return !why;
  };
  // The callback captures copies and not this object: handleRequest calls startLoading on a
  // temporary, which is gone by the time the answer arrives.
  network::HttpClient::shared().start(std::move(request), [reply, refusal, location = *mraidLocationToLoad_,
                                                           ad = std::to_string(guestPage_)](network::HttpResponse response) {
    // Said once per ad and kind: a page that asks for its script again and again fills no console.
    auto refuse = [&](const std::string& kind, const std::string& why) {
      DVALogBoundOnce("/mraid-script/" + ad + "/" + kind,
                      "Refused the MRAID implementation script " + location + ": " + why + ".");
      reply->fail("The MRAID implementation script was refused: " + why + ".");
    };
    if (!response.ok()) {
      // The connection rule's own reason says more than the client's message, which stands in when
      // the rule left none.
      if (response.error->code == network::HttpError::Code::AddressRefused)
        return refuse("address", refusal->empty() ? response.error->message : *refusal);
      return reply->fail(response.error->message);
    }
    // Only 200 to 299 counts as an answer; a 304 or a 404 fails the load even if it carries a
    // body.
    if (response.status < 200 || response.status > 299) {
      return reply->fail("The MRAID implementation script answered " + std::to_string(response.status) + ".");
    }
    const std::string type = response.header("Content-Type").value_or("");
    // Keeps an answer such as an HTML page sent with status 200 from being handed to the ad page
    // as a script.
    if (!webkit::isJavaScriptContentType(type)) return refuse("type", "its type \"" + type + "\" is not JavaScript");
    reply->respond(response.body, type);
  });
}

// The reply must be answered on each path: loadOriginal for a request that is not ours, otherwise
// respond or fail from within startLoading.
void DVAMRAIDInterceptor::handleRequest(const webkit::InterceptedScriptRequest& request,
                                        std::shared_ptr<webkit::InterceptedScriptReply> reply) {
  if (!canInitWithRequest(request)) return reply->loadOriginal(pageConnectionRule());
  DVAMRAIDInterceptor(request).startLoading(std::move(reply));
}

unsigned long DVAInterfaceOrientationMaskFromMRAIDOrientation(const std::optional<std::string>& orientation) {
  return orientation ? DVAOrientationMaskFromName(*orientation) : 0;
}

// With mask 24, orientation 3 tests bit 8 and is contained, while orientation 1 tests bit 2 and is
// not. The modulo keeps the shift within the type's width for any input: -1 becomes bit 31.
bool DVAOrientationMaskContainsOrientation(unsigned long mask, long orientation) {
  return (mask & (1UL << (static_cast<unsigned long>(orientation) % 32))) != 0;
}

}  // namespace brimvale::ads
