/*
 * Fetches one ad and reports the outcome to a weakly held delegate at most once. The fetch calls
 * end in one start routine, which opens the connection, or skips it when there is nothing to load,
 * and applies headers the caller already has. The headers of each response are written into the
 * shared ad_; completedURLConnection then judges the finished ad, while notifyFailure reports
 * errors. A fetcher serves a single fetch and must be owned by a shared_ptr, since its methods
 * call shared_from_this.
 */
#include "ads/request/DVAAdFetcher.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVAOrientation.h"
#include "ads/model/DVABoundedJSON.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/request/DVATokenDispenser.h"
#include "foundation/Lookup.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "foundation/UserDefaults.h"

namespace brimvale::ads {

namespace {

using foundation::Dictionary;

std::mutex gWhitelistMutex;
// No value means not worked out yet; an empty set is a real answer, under which no host is sent a
// token.
std::optional<std::set<std::string>> gWhitelistedDomains;

std::string timerCategory(const void* fetcher) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", fetcher);
  return std::string("DVAAdFetcher (") + address + ")";
}

// A missing header, text that does not decode within the size and depth limits, and JSON that is
// not an object all give nullopt, so callers need one check.
std::optional<Dictionary> dictionaryFromHeaderJSON(const std::string* text) {
  if (!text) return std::nullopt;
  auto value = DVADecodeBoundedJSON(*text, kDVAHeaderJSONMaxBytes, kDVAHeaderJSONMaxDepth);
  if (!value) return std::nullopt;
  if (auto* d = value->get<Dictionary>()) return std::move(*d);
  return std::nullopt;
}

std::vector<std::string> trackingURLs(const std::string* text) {
  if (!text) return {};
  auto urls = DVAURLsFromWhitespaceSeparatedString(*text);
  if (!urls) return {};
  if (urls->size() > kDVAAdMaxTrackingURLs) urls->resize(kDVAAdMaxTrackingURLs);
  return std::move(*urls);
}

}  // namespace

DVAAdFetcher::DVAAdFetcher(network::HttpClient& client)
    : ad_(std::make_shared<DVAAd>()),
      timer_(std::make_shared<DVATiming>(timerCategory(this))),
      adConnection_(std::make_shared<DVAURLConnection>(client)) {}

DVAAdFetcher::~DVAAdFetcher() { cancel(); }

// Completes an ad that may already carry its HTML. Only an ad with a URL and no HTML leads to a
// request; otherwise the connection counts as completed, and a later turn reports the HTML, or no
// fill when there is none.
bool DVAAdFetcher::fetchRemainingContentForAdHeadersDelegateRequest(const std::shared_ptr<DVAAd>& ad,
                                                                    const std::optional<DVAHeaders>& headers,
                                                                    std::weak_ptr<DVAAdFetcherDelegate> delegate,
                                                                    const DVARequest* request,
                                                                    std::optional<DVARequestError>* error) {
  // A copy, so errors reported later do not depend on the caller's request still existing.
  request_ = request ? std::shared_ptr<const DVARequest>(request->copy()) : nullptr;
  std::optional<DVAURLRequest> urlRequest;
  if (ad && (!ad->adHTML() || ad->adHTML()->empty()) && ad->adURL()) {
    urlRequest = dva_requestForURL(ad->adURL(), std::nullopt, requestHeadersForURL(*ad->adURL()), std::nullopt);
  }
  return fetchRequestURLDelegateResponseHeadersResponseAdError(urlRequest, std::move(delegate), headers, ad, error);
}

bool DVAAdFetcher::fetchRequestURLDelegateError(const std::optional<DVAURLRequest>& request,
                                                std::weak_ptr<DVAAdFetcherDelegate> delegate,
                                                std::optional<DVARequestError>* error) {
  return fetchRequestURLDelegateResponseHeadersResponseAdError(request, std::move(delegate), std::nullopt,
                                                               std::make_shared<DVAAd>(), error);
}

bool DVAAdFetcher::fetchRequestURLDelegateResponseHeadersResponseAdError(
    const std::optional<DVAURLRequest>& request, std::weak_ptr<DVAAdFetcherDelegate> delegate,
    const std::optional<DVAHeaders>& responseHeaders, const std::shared_ptr<DVAAd>& ad,
    std::optional<DVARequestError>* error) {
  if (hasStartedFetch_) {
    if (error) {
      *error = DVARequestError::errorWithCodeCustomMessage(
          kDVAErrorNetworkError, "Could not start fetch. This object has already been used to fetch.");
    }
    return false;
  }
  hasStartedFetch_ = true;
  timer_->start();
  delegate_ = std::move(delegate);
  ad_ = ad ? ad : std::make_shared<DVAAd>();
  return startFetchWithRequestURLResponseHeadersError(request, responseHeaders, error);
}

bool DVAAdFetcher::startFetchWithRequestURLResponseHeadersError(const std::optional<DVAURLRequest>& request,
                                                                const std::optional<DVAHeaders>& headers,
                                                                std::optional<DVARequestError>* error) {
  auto self = shared_from_this();
  std::optional<DVARequestError> startError;
  if (request) {
    std::optional<DVAError> refusal;
    if (!adConnection_->startWithRequestURLDelegateError(*request, weak_from_this(), &refusal)) {
      startError = DVARequestError(kDVAErrorNetworkError, nullptr, 0, "Failed to start ad connection.", refusal);
      adConnectionHasCompleted_ = true;
    }
  } else {
    adConnectionHasCompleted_ = true;
  }
  ad_->setResponseType(kDVAAdResponseTypeHTML);
  if (headers) processHTTPHeaders(*headers);
  // A refused start is returned to the caller and also told to the delegate, unless processing the
  // headers has already notified it.
  if (startError) {
    notifyFailure(*startError, 0);
    if (error) *error = startError;
    return false;
  }
  // With no connection to wait for, nothing else would call completedURLConnection. Headers that
  // caused a failure have set this flag too, through cancel; the queued call then stops at
  // hasNotifiedDelegate_.
  if (adConnectionHasCompleted_) {
    // Never from inside the caller's own call: the answer comes on a later turn.
    dispatch::main().async([weak = weak_from_this()] {
      if (auto fetcher = weak.lock()) fetcher->completedURLConnection();
    });
  }
  return true;
}

// Drops the delegate first, so nothing the connection reports while being cancelled reaches it,
// and a completion still queued finds no one to tell. The destructor runs this too, so it must not
// call shared_from_this, which throws by then.
void DVAAdFetcher::cancel() {
  delegate_.reset();
  adConnection_->cancel();
  adConnectionHasCompleted_ = true;
}

// Worked out on first use and kept until resetWhitelistedDomains, so a flag change in between has
// no effect. A configured list replaces the ad server's host rather than adding to it. The set is
// returned by copy, so the caller reads it without the lock.
std::set<std::string> DVAAdFetcher::whitelistedDomains() {
  std::lock_guard lock(gWhitelistMutex);
  if (!gWhitelistedDomains) {
    gWhitelistedDomains.emplace();
    if (auto domains = DVAFlagStore::standard().stringArray("whitelisted_ad_request_domains")) {
      gWhitelistedDomains->insert(domains->begin(), domains->end());
    } else if (auto url = foundation::Url::parse(DVAConfiguredAdServerURL()); url && !url->host.empty()) {
      gWhitelistedDomains->insert(url->host);
    }
  }
  return *gWhitelistedDomains;
}

void DVAAdFetcher::resetWhitelistedDomains() {
  std::lock_guard lock(gWhitelistMutex);
  gWhitelistedDomains.reset();
}

// Gives the Authorization header only for an https URL whose host is in the whitelist, and only
// when there is a token; otherwise no headers. The match is exact: a listed "example.com" does not
// cover "ads.example.com".
DVAHeaders DVAAdFetcher::requestHeadersForURL(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || parsed->scheme != "https") return {};
  if (!whitelistedDomains().contains(parsed->host)) return {};
  auto token = DVATokenDispenser::sharedInstance().token();
  if (!token || token->empty()) return {};
  signedInAdsToken_ = token;
  return {{"Authorization", "Bearer " + *token}};
}

// Writes one response's headers into ad_. It may run several times in a fetch, as for a redirect
// and then the final response: stored headers accumulate, a newer value replacing an older one,
// while the response type is decided from the newest response alone.
void DVAAdFetcher::processHTTPHeaders(const DVAHeaders& headers) {
  auto self = shared_from_this();
  DVAHeaders lowered;
  // HTTP header names are case-insensitive and the lookups below use lowercase; two spellings of
  // one name become one entry.
  for (const auto& [name, value] : headers) lowered[foundation::text::toLower(name)] = value;
  DVAHeaders merged = ad_->responseHeaders().value_or(DVAHeaders{});
  for (const auto& [name, value] : lowered) merged[name] = value;
  ad_->setResponseHeaders(std::move(merged));

  std::optional<DVARequestError> typeError;
  auto type = adResponseTypeFromHeadersRequestError(lowered, &typeError);
  ad_->setResponseType(type);
  if (type == kDVAAdResponseTypeNone) {
    notifyFailure(typeError.value_or(DVARequestError::errorWithCode(kDVAErrorServerError, request_.get())), 0);
  }

  auto header = [&](const char* name) { return foundation::lookup(lowered, name); };
  auto lowercase = [](const std::string* text) { return text ? foundation::text::toLower(*text) : std::string(); };
  auto flags = DVAFlagStore::standard();

  ad_->addClickURLsFromArray(trackingURLs(header("x-vaza-click-tracking-urls")));
  ad_->addImpressionURLsFromArray(trackingURLs(header("x-vaza-tracking-urls")));
  ad_->addManualImpressionURLsFromArray(trackingURLs(header("x-vaza-manual-tracking-urls")));

  // Only the exact text "false" turns content hashing on; a missing header or another value,
  // "False" included, turns it off and removes the flag.
  if (auto* optedOut = header("x-vaza-content-url-opted-out"); optedOut && *optedOut == "false") {
    DVAApplication::startContentHashing();
    flags.set("content_url_enabled", true);
  } else {
    DVAApplication::stopContentHashing();
    flags.remove("content_url_enabled");
  }

  ad_->setRadiviVazuConfigurations(dictionaryFromHeaderJSON(header("x-vaza-radivivazu")));

  if (auto* orientation = header("x-vaza-orientation")) {
    if (auto mask = DVAOrientationMaskFromName(*orientation)) ad_->setSupportedOrientations(mask);
  }

  if (auto* rate = header("x-vaza-refresh-rate"); rate && !rate->empty()) {
    double seconds = foundation::text::doubleValue(*rate);
    // Negative, infinite and NaN values leave the interval as it was: "30" sets 30, "-5" sets
    // nothing, and "0" is accepted.
    if (std::isfinite(seconds) && seconds >= 0) ad_->setReloadInterval(seconds);
  }

  auto* debugDialog = header("x-vaza-debug-dialog");
  ad_->setDebugDialog(debugDialog ? std::optional(*debugDialog) : std::nullopt);
  auto* adSize = header("x-vaza-ad-size");
  ad_->setCustomAdSizeString(adSize ? std::optional(*adSize) : std::nullopt);

  auto* disableScroll = header("x-vaza-disable-activation-and-scroll");
  ad_->setScrollEnabled(!(disableScroll && foundation::text::boolValue(*disableScroll)));

  // Without the header an earlier stored choice stands; false is written only when there is none
  // yet.
  if (auto* useHttps = header("x-vaza-use-https")) {
    flags.set("use_https", foundation::text::boolValue(*useHttps));
  } else if (!flags.contains("use_https")) {
    flags.set("use_https", false);
  }

  if (lowercase(header("x-vaza-oauth-token-status")) == "clear") {
    // Refreshes only a token this fetcher attached to a request, then forgets it, so a further
    // "clear" does nothing until a token has been attached again.
    if (signedInAdsToken_) DVATokenDispenser::sharedInstance().refreshToken(*signedInAdsToken_);
    signedInAdsToken_.reset();
  }

  if (lowercase(header("x-vaza-fluid")) == "height") ad_->setFluid(true);

  if (auto* queryID = header("x-vaza-dws-query-id")) DVALTR::sharedInstance().setDWSQueryID(*queryID);

  if (auto swipe = dictionaryFromHeaderJSON(header("x-vaza-swipe-to-view-controller")); swipe && !swipe->empty()) {
    ad_->setSwipeToViewControllerConfigurations(std::move(swipe));
  }
  if (auto protection = dictionaryFromHeaderJSON(header("x-vaza-auto-protection-configuration"))) {
    ad_->setAutoClickProtection(std::move(protection));
  }
}

// Expects lowercase header names. The first match wins, in the order mediation, native, custom
// rendering, HTML, so a response marked both mediation and native counts as mediation. Mediation
// without a JSON content type is refused with an error, not tried as another kind.
DVAAdResponseType DVAAdFetcher::adResponseTypeFromHeadersRequestError(const DVAHeaders& headers,
                                                                      std::optional<DVARequestError>* error) {
  auto header = [&](const char* name) { return foundation::lookup(headers, name); };
  if (auto* mediation = header("x-vaza-mediation"); mediation && foundation::text::boolValue(*mediation)) {
    if (auto* type = header("content-type"); type && type->starts_with("application/json")) {
      return kDVAAdResponseTypeMediation;
    }
    if (error) *error = DVARequestError::errorWithCode(kDVAErrorServerError, request_.get());
    return kDVAAdResponseTypeNone;
  }
  if (auto* format = header("x-vaza-ad-format"); format && foundation::text::toLower(*format) == "native") {
    return kDVAAdResponseTypeNative;
  }
  if (auto* custom = header("x-vaza-custom-rendering-allowed"); custom && foundation::text::boolValue(*custom)) {
    return kDVAAdResponseTypeCustomRendered;
  }
  return kDVAAdResponseTypeHTML;
}

// Reached from the connection's end or from the queued turn, so it first checks that nothing was
// reported yet. Empty or missing HTML is no fill, even though the load itself succeeded.
void DVAAdFetcher::completedURLConnection() {
  if (hasNotifiedDelegate_ || !adConnectionHasCompleted_) return;
  auto self = shared_from_this();
  timer_->end();
  hasNotifiedDelegate_ = true;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (ad_->responseType() == kDVAAdResponseTypeNone) {
    delegate->adFetcherDidFailToFetchAdWithErrorResponseCode(
        *this, ad_, DVARequestError::errorWithCode(kDVAErrorInternalError, request_.get()), 0);
  } else if (ad_->adHTML() && !ad_->adHTML()->empty()) {
    delegate->adFetcherDidFetchAd(*this, ad_);
  } else {
    delegate->adFetcherDidFailToFetchAdWithErrorResponseCode(
        *this, ad_, DVARequestError::errorWithCode(kDVAErrorNoFill, request_.get()), 0);
  }
}

// Reports only if nothing was reported before, but cancels in either case. The cancel comes last
// because it drops the delegate, and self keeps the fetcher alive should the delegate let go of it
// in the callback.
void DVAAdFetcher::notifyFailure(const DVARequestError& error, long responseCode) {
  auto self = shared_from_this();
  if (!hasNotifiedDelegate_) {
    hasNotifiedDelegate_ = true;
    if (auto delegate = delegate_.lock()) {
      delegate->adFetcherDidFailToFetchAdWithErrorResponseCode(*this, ad_, error, responseCode);
    }
  }
  cancel();
}

void DVAAdFetcher::processHeadersOf(const DVAURLResponse& response) { processHTTPHeaders(response.allHeaderFields); }

std::optional<DVAError> DVAAdFetcher::connectionShouldRedirectToURL(DVAURLConnection&, const std::string&) {
  return std::nullopt;
}

void DVAAdFetcher::connectionLoadDidReceiveRedirectResponse(DVAURLConnection&, const DVAURLResponse& response) {
  processHeadersOf(response);
}

// The scheme and whitelist checks are made afresh for the URL asked about, so a token attached for
// one host is not given to another outside the list.
DVAHeaders DVAAdFetcher::connectionCredentialHeadersForURL(DVAURLConnection&, const std::string& url) {
  return requestHeadersForURL(url);
}

bool DVAAdFetcher::connectionLoadShouldUseCachedResponse(DVAURLConnection&, const DVAURLResponse& response) {
  // The headers must be processed first, as they set the response type the answer depends on. Only
  // a mediation response is used from the cache.
  processHeadersOf(response);
  return ad_->responseType() == kDVAAdResponseTypeMediation;
}

void DVAAdFetcher::connectionLoadDidReceiveCachedResponse(DVAURLConnection&, const DVACachedURLResponse& cached) {
  processHeadersOf(cached.response());
}

void DVAAdFetcher::connectionLoadDidFinishBaseURL(DVAURLConnection&, const std::optional<std::string>& body,
                                                  const std::string& baseURL) {
  ad_->setAdHTML(body);
  ad_->setAdBaseURL(baseURL);
  adConnectionHasCompleted_ = true;
  completedURLConnection();
}

void DVAAdFetcher::connectionLoadDidFailHttpStatusCode(DVAURLConnection&, const std::optional<DVAError>& error,
                                                       long statusCode) {
  ad_->setAdHTML(std::nullopt);
  ad_->setAdBaseURL(std::nullopt);
  const DVARequest* request = request_.get();
  // The order of these tests matters. A time-out is recognised by its error before the status is
  // looked at, and -1 must come before the range below 400, which contains it: -1 gives an invalid
  // response, 302 a network error, 400 an invalid request, 404 and 503 a server error.
  if (DVAURLErrorIsTimeout(error)) {
    // The load's own bound ran out: the same time-out the caller gets from any other wait.
    notifyFailure(DVARequestError(kDVAErrorTimeout, request, 0, std::nullopt, error), statusCode);
  } else if (statusCode == 400) {
    DVALogger::sharedInstance().logPublicMessage(
        "Server rejected ad parameters. Typically this is because the ad unit ID is incorrect.");
    notifyFailure(DVARequestError(kDVAErrorInvalidRequest, request, 0, std::nullopt, error), statusCode);
  } else if (statusCode == -1) {
    notifyFailure(DVARequestError(kDVAErrorReceivedInvalidResponse, request, -1, std::nullopt, error), statusCode);
  } else if (statusCode < 400) {
    notifyFailure(DVARequestError(kDVAErrorNetworkError, request, statusCode, std::nullopt, error), statusCode);
  } else {
    notifyFailure(DVARequestError(kDVAErrorServerError, request, statusCode, std::nullopt, error), statusCode);
  }
}

}  // namespace brimvale::ads
