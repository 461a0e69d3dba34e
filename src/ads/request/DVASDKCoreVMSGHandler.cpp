/*
 * Turns messages from the core page into calls on a delegate and carries out the HTTP fetches the
 * page asks for. Messages about ads, constants and reloads are copied or decoded where they
 * arrive, then handed to the delegate on the main queue. A fetch request is checked, recorded
 * under the page's own ID and only then started. When it ends, the fetcher's callback finds that
 * ID again, sends the page a reply as a JavaScript command and drops the record. The table of
 * running fetches is shared state and is touched only with lock_ held.
 */
#include "ads/request/DVASDKCoreVMSGHandler.h"

#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVABoundedJSON.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "dispatch/Dispatch.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {

namespace {

std::optional<std::string> parameter(const DVAVMSGHandler::Parameters& parameters, const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

// Null covers both a missing key and a value that is not a string, so callers need one test. The
// pointer leads into the dictionary and is good only while that dictionary lives.
const std::string* stringEntry(const foundation::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<std::string>();
}

// Only web addresses: a page may not make the app read files or other schemes.
bool isFetchableURL(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || parsed->host.empty()) return false;
  auto scheme = foundation::text::toLower(parsed->scheme);
  return scheme == "http" || scheme == "https";
}

}  // namespace

const DVAVMSGHandler::ActionTable* DVASDKCoreVMSGHandler::actionBlockDictionary() const {
  // Built once, on the first call, and shared by every handler: it holds member function pointers,
  // not objects. The keys are the message names the page sends, so renaming one here cuts that
  // message off.
  static const ActionTable table = makeActionTable<DVASDKCoreVMSGHandler>({
      {"loadAdURL", &DVASDKCoreVMSGHandler::adViewDidReceiveloadAdURLAction},
      {"loadAd", &DVASDKCoreVMSGHandler::adViewDidReceiveLoadAdAction},
      {"invalidRequest", &DVASDKCoreVMSGHandler::adViewDidReceiveInvalidAdRequestAction},
      {"loadSdkConstants", &DVASDKCoreVMSGHandler::adViewDidReceiveloadSDKConstantsAction},
      {"fetchHttpRequest", &DVASDKCoreVMSGHandler::adViewDidReceiveFetchAdAction},
      {"requestReload", &DVASDKCoreVMSGHandler::adViewDidReceiveSDKCoreReloadRequestWithParameters},
  });
  return &table;
}

void DVASDKCoreVMSGHandler::adViewDidReceiveloadAdURLAction(DVAAdView*, const Parameters& parameters) {
  auto requestID = parameter(parameters, "request_id").value_or("");
  // The closure copies the ID and the parameters because the references may be gone when the main
  // queue runs it. It captures the delegate weakly and not the handler, so either may go away
  // first; the message is then dropped. A missing ID travels as "".
  dispatch::main().async([delegate = delegate_, requestID, parameters] {
    if (auto d = delegate.lock()) d->SDKCoreVMSGHandlerLoadAdURLWithRequestID(requestID, parameters);
  });
}

void DVASDKCoreVMSGHandler::adViewDidReceiveLoadAdAction(DVAAdView*, const Parameters& parameters) {
  auto requestID = parameter(parameters, "request_id").value_or("");
  // Ads are bounded like a creative body; an ad that does not decode gets no call (the request
  // then ends with the controller's answer time-out).
  auto decoded = DVADecodeBoundedJSON(parameter(parameters, "fetched_ad").value_or(""), 4 << 20, 32);
  // The limits are 4 << 20 = 4,194,304 bytes and 32 levels of nesting. Decoding is done before the
  // hop, so the main thread only receives the finished value. Whatever JSON value decodes is
  // passed on, an object or not.
  if (!decoded) return;
  dispatch::main().async([delegate = delegate_, requestID, ad = std::move(*decoded)] {
    if (auto d = delegate.lock()) d->SDKCoreVMSGHandlerLoadAdWithRequestID(requestID, ad);
  });
}

void DVASDKCoreVMSGHandler::adViewDidReceiveInvalidAdRequestAction(DVAAdView*, const Parameters& parameters) {
  auto requestID = parameter(parameters, "request_id").value_or("");
  dispatch::main().async([delegate = delegate_, requestID, parameters] {
    if (auto d = delegate.lock()) d->SDKCoreVMSGHandlerDidReceiveInvalidAdWithRequestID(requestID, parameters);
  });
}

void DVASDKCoreVMSGHandler::adViewDidReceiveloadSDKConstantsAction(DVAAdView*, const Parameters& parameters) {
  dispatch::main().async([delegate = delegate_, parameters] {
    if (auto d = delegate.lock()) d->SDKCoreVMSGHandlerDidLoadSDKConstants(parameters);
  });
}

void DVASDKCoreVMSGHandler::adViewDidReceiveSDKCoreReloadRequestWithParameters(DVAAdView*, const Parameters&) {
  dispatch::main().async([delegate = delegate_] {
    if (auto d = delegate.lock()) d->SDKCoreVMSGHandlerDidReceiveSDKCoreUpdateNotification();
  });
}

// The cheap checks come first, and a fetcher is built only for a request that passes them. Each
// way out that starts no fetch sends the page a failure reply, except for a duplicate ID: there
// the fetch already running will answer under that ID.
void DVASDKCoreVMSGHandler::adViewDidReceiveFetchAdAction(DVAAdView* adView, const Parameters& parameters) {
  auto decoded = DVADecodeBoundedJSON(parameter(parameters, "http_request").value_or(""), kMaxHTTPRequestBytes,
                                      kMaxHTTPRequestDepth);
  // This pointer, and the strings read through it below, lead into decoded, which must therefore
  // stay alive and unchanged to the end of the method.
  const auto* request = decoded ? decoded->get<foundation::Dictionary>() : nullptr;
  if (!request) {
    failedToFetchAdForRequestIDWithErrorResponseCode(nullptr, std::nullopt, "The fetch request is not a JSON object.", 0);
    return;
  }
  // An ID that is not a string, such as the number 7, counts as missing.
  std::optional<std::string> requestID;
  if (const auto* id = stringEntry(*request, "http_request_id")) requestID = *id;
  if (isFetchInProgressForFetchRequestID(requestID.value_or(""))) return;

  const std::string* url = stringEntry(*request, "url");
  // With no url at all the page reads "Invalid URL () requested for fetching".
  if (!url || url->empty() || !isFetchableURL(*url)) {
    auto error = DVARequestError::errorWithCodeCustomMessage(
        kDVAErrorInternalError, "Invalid URL (" + (url ? *url : std::string()) + ") requested for fetching");
    failedToFetchAdForRequestIDWithErrorResponseCode(nullptr, requestID, error.localizedDescription(), 0);
    return;
  }
  const std::string adHost = DVAAdServerBaseURL();
  // This judges the address as written, before anything is connected; the connection check further
  // down judges what the name resolves to. Both use the same adHost, so they agree on which host
  // is the ad host.
  if (auto refusal = DVACoreFetchURLRefusal(*url, adHost)) {
    refuseFetch(requestID, "Refused the core page's fetch of " + *url + ": " + *refusal + ".", "address");
    return;
  }
  std::optional<std::string> body, type;
  if (const auto* b = stringEntry(*request, "post_body")) body = *b;
  if (const auto* t = stringEntry(*request, "content_type")) type = *t;
  DVAHeaders headers;
  // Expects a list such as [{"key": "Accept", "value": "text/html"}]. Entries of another shape are
  // skipped and the fetch goes on without them. When the same name is repeated, the last value
  // wins.
  if (auto it = request->find("headers"); it != request->end()) {
    if (const auto* list = it->second.get<foundation::Array>()) {
      for (const auto& element : *list) {
        const auto* pair = element.get<foundation::Dictionary>();
        if (!pair) continue;
        const auto* key = stringEntry(*pair, "key");
        const auto* value = stringEntry(*pair, "value");
        if (!key || !value) continue;
        if (DVACoreFetchRefusesHeader(*key)) {
          // The log key uses the first 64 characters of the name in lower case, so "X-Foo" and
          // "x-foo" share one key and a very long name cannot make a very long key.
          DVALogBoundOnce("/core-fetch/header/" + foundation::text::toLower(key->substr(0, 64)),
                          "Dropped the header \"" + *key + "\" of a fetch the core page asked for: the app sets it.");
          continue;
        }
        headers[*key] = *value;
      }
    }
  }

  auto fetcher = std::make_shared<DVAAdFetcher>(client_ ? *client_ : network::HttpClient::shared());
  // The page's fetch from its ad host is the app's own request (the ad request it makes through
  // the app); elsewhere, and on a redirect away, it leaves the app's own their connections and
  // other pages their turns.
  fetcher->adConnection().setGuest(true, adView ? adView->guestPage() : 0, adHost);
  // Checked where the connection is made: the address a name resolves to, on every redirect.
  fetcher->adConnection().setAllowConnection(
      [adHost](const std::string& hop, const network::IpAddress& address, std::uint16_t port) {
        // A refusal is a reason text and no refusal means allow, hence the negation at the end.
        // The closure owns its copy of adHost because connections can be made after this method
        // has returned.
        auto refusal = DVACoreFetchConnectionRefusal(hop, address, port, adHost);
        if (refusal) {
          DVALogBoundOnce("/core-fetch/address", "Refused the core page's fetch of " + hop + ": " + *refusal +
                                                     ". Further refusals of this kind are not logged.");
        }
        return !refusal;
      });
  // A fetch without an ID is kept under "" (one at a time). Recording is the real check: the
  // one above only spares the work of parsing a duplicate.
  switch (recordFetcher(fetcher, requestID.value_or(""))) {
    case Recorded::Yes:
      break;
    // The new fetcher is released without having been started.
    case Recorded::Duplicate:
      return;
    case Recorded::Full:
      refuseFetch(requestID,
                  "Refused a fetch the core page asked for: it has " + std::to_string(kDVACoreFetchesAtOnce) +
                      " in flight already; further ones fail until one ends.",
                  "full");
      return;
  }
  auto urlRequest = dva_requestForURL(*url, body, headers, type);
  std::optional<DVARequestError> error;
  // The fetcher is already recorded here, so even an immediate callback can find its ID. It gets a
  // weak reference to the handler, since the handler's table owns the fetcher and a strong one
  // back could keep both alive. If the start fails, the record is removed first, which frees the
  // ID and its place under the limit.
  if (!fetcher->fetchRequestURLDelegateError(urlRequest, weak_from_this(), &error)) {
    removeAdFetcherForFetchRequestID(requestID.value_or(""));
    failedToFetchAdForRequestIDWithErrorResponseCode(nullptr, requestID,
                                                     error ? error->localizedDescription() : std::nullopt, 0);
  }
}

bool DVASDKCoreVMSGHandler::setAdFetcherForFetchRequestID(std::shared_ptr<DVAAdFetcher> fetcher,
                                                          const std::string& requestID) {
  std::lock_guard guard(lock_);
  // An ID already in use keeps its first fetcher, and the result is then false.
  return adFetchers_.emplace(requestID, std::move(fetcher)).second;
}

DVASDKCoreVMSGHandler::Recorded DVASDKCoreVMSGHandler::recordFetcher(std::shared_ptr<DVAAdFetcher> fetcher,
                                                                     const std::string& requestID) {
  std::lock_guard guard(lock_);
  // The duplicate test comes before the limit, so a repeated ID at a full table stays silent
  // instead of drawing a failure reply for a fetch still running. Tests and insertion share one
  // lock; otherwise two callers could both take the last place.
  if (adFetchers_.count(requestID)) return Recorded::Duplicate;
  if (adFetchers_.size() >= kDVACoreFetchesAtOnce) return Recorded::Full;
  adFetchers_.emplace(requestID, std::move(fetcher));
  return Recorded::Yes;
}

void DVASDKCoreVMSGHandler::refuseFetch(const std::optional<std::string>& requestID, const std::string& line,
                                        const std::string& kind) {
  // The log line is bounded by kind, but the page gets its failure reply for every refusal. The
  // "full" line already says what happens to further fetches, so it takes no suffix.
  DVALogBoundOnce("/core-fetch/" + kind, line + (kind == "full" ? "" : " Further refusals of this kind are not logged."));
  auto error = DVARequestError::errorWithCodeCustomMessage(kDVAErrorInternalError, line);
  failedToFetchAdForRequestIDWithErrorResponseCode(nullptr, requestID, error.localizedDescription(), 0);
}

std::optional<std::string> DVASDKCoreVMSGHandler::fetchRequestIDForAdFetcher(const DVAAdFetcher* fetcher) const {
  std::lock_guard guard(lock_);
  // Matches by object identity and returns a copy of the ID, which stays good after the entry is
  // erased. Nothing is found once the fetch has been removed.
  for (const auto& [id, f] : adFetchers_)
    if (f.get() == fetcher) return id;
  return std::nullopt;
}

void DVASDKCoreVMSGHandler::removeAdFetcherForFetchRequestID(const std::string& requestID) {
  std::shared_ptr<DVAAdFetcher> fetcher;
  {
    std::lock_guard guard(lock_);
    auto it = adFetchers_.find(requestID);
    if (it == adFetchers_.end()) return;
    // Taking the fetcher out under the lock and cancelling it afterwards means that whatever
    // cancel sets off runs without lock_ held. The local pointer keeps the fetcher alive until
    // cancel returns.
    fetcher = std::move(it->second);
    adFetchers_.erase(it);
  }
  fetcher->cancel();
}

bool DVASDKCoreVMSGHandler::isFetchInProgressForFetchRequestID(const std::string& requestID) const {
  std::lock_guard guard(lock_);
  return adFetchers_.count(requestID) != 0;
}

foundation::Dictionary DVASDKCoreVMSGHandler::fetchReply(bool success, const std::shared_ptr<DVAAd>& ad,
                                                         const std::optional<std::string>& requestID,
                                                         const std::optional<std::string>& reason, long responseCode) {
  // A success for ID "7" gives {"success": "true", "response": {"response_code": 200, "body":
  // "...", "http_request_id": "7", "headers": [...]}}. Note that success is a string, not a
  // boolean. Without an ad, body is "" and headers is an empty list, so the page finds the same
  // fields either way.
  foundation::Array headers;
  if (ad && ad->responseHeaders()) {
    for (const auto& [key, value] : *ad->responseHeaders())
      headers.push_back(foundation::Dictionary{{"key", foundation::Value(key)}, {"value", foundation::Value(value)}});
  }
  foundation::Dictionary response{
      {"response_code", foundation::Value(static_cast<std::int64_t>(responseCode))},
      {"body", foundation::Value(ad && ad->adHTML() ? *ad->adHTML() : std::string())},
      {"http_request_id", foundation::Value(requestID.value_or(""))},
      {"headers", foundation::Value(std::move(headers))},
  };
  foundation::Dictionary reply{{"success", foundation::Value(success ? "true" : "false")},
                               {"response", foundation::Value(std::move(response))}};
  // Present only on failure, and then as "" when no reason is known.
  if (!success) reply["reason"] = foundation::Value(reason.value_or(""));
  return reply;
}

void DVASDKCoreVMSGHandler::fetchedAdForFetchRequestIDResponseCode(const std::shared_ptr<DVAAd>& ad,
                                                                   const std::optional<std::string>& requestID,
                                                                   long responseCode) {
  reply(fetchReply(true, ad, requestID, std::nullopt, responseCode));
}

void DVASDKCoreVMSGHandler::failedToFetchAdForRequestIDWithErrorResponseCode(
    const std::shared_ptr<DVAAd>& ad, const std::optional<std::string>& requestID,
    const std::optional<std::string>& reason, long responseCode) {
  reply(fetchReply(false, ad, requestID, reason, responseCode));
}

void DVASDKCoreVMSGHandler::reply(const foundation::Dictionary& object) {
  // The view is held weakly; once it is gone there is no page to answer and the reply is dropped.
  auto view = SDKCoreWebView_.lock();
  if (!view) return;
  // The JSON goes into the call unquoted, so the page's function receives an object and not text
  // to parse.
  view->enqueueJavaScriptCommand("VAZA_ReceiveMessage('fetchHttpRequestCompleted', " +
                                 dva_JSONStringPretty(object, false).value_or("") + ")");
}

void DVASDKCoreVMSGHandler::adFetcherDidFetchAd(DVAAdFetcher& fetcher, const std::shared_ptr<DVAAd>& ad) {
  // The ID is read first because the reply needs it and the removal erases the entry it is found
  // by. Removal comes last since it gives up the table's hold on the fetcher, which must not be
  // used after that.
  auto requestID = fetchRequestIDForAdFetcher(&fetcher);
  fetchedAdForFetchRequestIDResponseCode(ad, requestID, 200);
  if (requestID) removeAdFetcherForFetchRequestID(*requestID);
}

void DVASDKCoreVMSGHandler::adFetcherDidFailToFetchAdWithErrorResponseCode(DVAAdFetcher& fetcher,
                                                                           const std::shared_ptr<DVAAd>& ad,
                                                                           const DVARequestError& error,
                                                                           long responseCode) {
  auto requestID = fetchRequestIDForAdFetcher(&fetcher);
  // A failed fetch may still carry an ad; its body and headers then reach the page along with the
  // reason and the response code.
  failedToFetchAdForRequestIDWithErrorResponseCode(ad, requestID, error.localizedDescription(), responseCode);
  if (requestID) removeAdFetcherForFetchRequestID(*requestID);
}

}  // namespace brimvale::ads
