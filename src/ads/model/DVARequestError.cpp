/*
 * Builds the error objects for failed ad requests, each with a code, a user-info dictionary and
 * possibly an underlying error. The constructor does the main work: it picks a message, either the
 * one passed in or the fixed text for the code, and stores it with any HTTP status. The two static
 * factories wrap an existing error by going through that constructor. localizedDescription() and
 * error() read the texts back out of the dictionary, so the dictionary is the one place where they
 * are kept.
 */
#include "ads/model/DVARequestError.h"

#include <cstdio>

#include "ads/core/DVADevice.h"
#include "ads/model/DVARequest.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

// The text is put together at the first request for it, so the device is not asked for its version
// until code 4 is reported, and later calls reuse the same string. No comparison with the minimum
// happens here; choosing code 4 is up to the caller.
const std::string& osVersionMessage() {
  static dispatch::OnceFlag once;
  static std::string message;
  dispatch::once(once, [] {
    message = "Request Error: This device's OS is " + DVADevice::sharedInstance().systemVersion() +
              ". It is below the minimum of 6.0.";
  });
  return message;
}

}  // namespace

// Code 0, negative codes and codes above 13 share the default text about invalid request
// parameters. Code 0 is also the one for which the constructor attaches the request's parameters.
std::string DVARequestError::messageForCode(long code) {
  switch (code) {
    case 1: return "Request Error: No ad to show.";
    case 2: return "Request Error: A network error occurred.";
    case 3: return "Request Error: Server error processing the request.";
    case 4: return osVersionMessage();
    case 5: return "Request Error: The Deviri Ad request was unable to be fulfilled before a timeout occurred.";
    case 6: return "Request Error: Will not send request because interstitial object has been used.";
    case 7: return "Request Error: The mediation response was invalid.";
    case 8: return "Request Error: Cannot find an ad network adapter for mediation.";
    case 9: return "Request Error: No ad to show from all configured ad networks.";
    case 10: return "Request Error: Incompatible ad type requested.";
    case 11: return "Request Error: Internal error.";
    case 12: return "Request Error: Invalid argument.";
    case 13: return "Request Error: Received invalid response.";
    default:
      return "Request Error: Invalid ad request parameter(s). Check the Xcode console for details.";
  }
}

DVARequestError::DVARequestError(long code, const DVARequest* request, long HTTPStatusCode,
                                 const std::optional<std::string>& customMessage,
                                 const std::optional<DVAError>& underlyingError)
    : code_(code), underlyingError_(underlyingError) {
  // Through a const pointer this calls the parameters() overload that works on a copy, so
  // reporting an error does not use up the caller's use-once extras. Off the main thread the call
  // waits for the main thread. The parameters are written first so that the message and status
  // keys below win over a parameter of the same name.
  if (code == 0 && request) {
    for (auto& [key, value] : request->parameters()) userInfo_[key] = value;
  }
  // A custom message replaces the text for the code even when it is empty; only nullopt falls back
  // to messageForCode().
  std::string message = customMessage ? *customMessage : messageForCode(code);
  userInfo_[kDVALocalizedDescriptionKey] = message;
  userInfo_[kDVALocalizedFailureReasonErrorKey] = message;
  // Zero or less means there is no HTTP status, and the key is then absent. A status of 404 gives
  // "HTTP status 404: not found".
  if (HTTPStatusCode >= 1) {
    userInfo_[kDVAHttpStatusKey] =
        "HTTP status " + std::to_string(HTTPStatusCode) + ": " + DVALocalizedStringForStatusCode(HTTPStatusCode);
  }
}

// The new error takes over the underlying error's description as its message. If that has none,
// the nullopt makes the constructor use the text for `code`.
DVARequestError DVARequestError::errorWithCodeUnderlyingError(long code, const DVAError& underlyingError) {
  return DVARequestError(code, nullptr, 0, underlyingError.localizedDescription, underlyingError);
}

// The given domain and code do not become those of the result. They go into the underlying error,
// and the result itself carries kDVAErrorInternalError with the standard message for that code. Of
// `userInfo` just the description and the failure reason are taken over, and each only if it is a
// text.
DVARequestError DVARequestError::initWithDomainCodeUserInfo(const std::string& domain, long code,
                                                            const foundation::Dictionary& userInfo) {
  DVAError plain{domain, code, std::nullopt, std::nullopt};
  if (auto* d = dva_objectForKeyIfIsKindOf<std::string>(userInfo, kDVALocalizedDescriptionKey))
    plain.localizedDescription = *d;
  if (auto* r = dva_objectForKeyIfIsKindOf<std::string>(userInfo, kDVALocalizedFailureReasonErrorKey))
    plain.localizedFailureReason = *r;
  return DVARequestError(kDVAErrorInternalError, nullptr, 0, std::nullopt, plain);
}

// nullopt when the entry is missing or is not a text.
std::optional<std::string> DVARequestError::localizedDescription() const {
  if (auto* d = dva_objectForKeyIfIsKindOf<std::string>(userInfo_, kDVALocalizedDescriptionKey)) return *d;
  return std::nullopt;
}

// Flattens this object into a plain error for callers that need no more than domain, code and the
// two texts. The HTTP status, the request parameters and the underlying error are not carried
// over.
DVAError DVARequestError::error() const {
  DVAError plain{domain_, code_, localizedDescription(), std::nullopt};
  if (auto* r = dva_objectForKeyIfIsKindOf<std::string>(userInfo_, kDVALocalizedFailureReasonErrorKey))
    plain.localizedFailureReason = *r;
  return plain;
}

// Statuses with a wording of their own are answered by the switch; the rest fall back to their
// hundred, so 418 gives "client error" and 299 gives "success". The texts are lower case and have
// no full stop because the constructor appends them after "HTTP status <code>: ".
std::string DVALocalizedStringForStatusCode(long statusCode) {
  switch (statusCode) {
    case 100: return "continue";
    case 101: return "switching protocols";
    case 200: return "no error";
    case 201: return "created";
    case 202: return "accepted";
    case 203: return "non-authoritative information";
    case 204: return "no content";
    case 205: return "reset content";
    case 206: return "partial content";
    case 300: return "multiple choices";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 305: return "use proxy";
    case 307: return "temporarily redirected";
    case 308: return "permanent redirect";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 402: return "payment required";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 406: return "unacceptable";
    case 407: return "proxy authentication required";
    case 408: return "request timed out";
    case 409: return "conflict";
    case 410: return "no longer exists";
    case 411: return "length required";
    case 412: return "precondition failed";
    case 413: return "request too large";
    case 414: return "requested URL too long";
    case 415: return "unsupported media type";
    case 416: return "requested range not satisfiable";
    case 417: return "expectation failed";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 501: return "unimplemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    case 505: return "unsupported version";
    default: break;
  }
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  // Reached for numbers outside 100 to 599, such as 0 or 700, so a caller gets a non-empty text
  // for any input.
  return "server error";
}

}  // namespace brimvale::ads
