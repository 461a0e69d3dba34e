#pragma once
// The error through which every failed ad request reaches the publisher: domain
// "com.deviri.ads", a fixed code and its fixed message (unless a custom one is given).
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "foundation/Value.h"

namespace brimvale::ads {

class DVARequest;

inline constexpr const char* kDVAErrorDomain = "com.deviri.ads";
// User-info keys.
inline constexpr const char* kDVALocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kDVALocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* kDVAHttpStatusKey = "HttpStatus";

enum DVAErrorCode : long {
  kDVAErrorInvalidRequest = 0,
  kDVAErrorNoFill = 1,
  kDVAErrorNetworkError = 2,
  kDVAErrorServerError = 3,
  kDVAErrorOSVersionTooLow = 4,
  kDVAErrorTimeout = 5,
  kDVAErrorInterstitialAlreadyUsed = 6,
  kDVAErrorMediationDataError = 7,
  kDVAErrorMediationAdapterError = 8,
  kDVAErrorMediationNoFill = 9,
  kDVAErrorMediationInvalidAdSize = 10,
  kDVAErrorInternalError = 11,
  kDVAErrorInvalidArgument = 12,
  kDVAErrorReceivedInvalidResponse = 13,
};

class DVARequestError {
public:
  // The message is `customMessage` when given, else the code's own (an unknown code has code 0's).
  // Code 0 carries the request's parameters in its user info; a status of 1 or more adds
  // "HttpStatus" ("HTTP status 404: not found").
  DVARequestError(long code, const DVARequest* request, long HTTPStatusCode,
                  const std::optional<std::string>& customMessage,
                  const std::optional<DVAError>& underlyingError);

  static DVARequestError errorWithCode(long code, const DVARequest* request = nullptr, long HTTPStatusCode = 0,
                                       const std::optional<std::string>& customMessage = std::nullopt,
                                       const std::optional<DVAError>& underlyingError = std::nullopt) {
    return DVARequestError(code, request, HTTPStatusCode, customMessage, underlyingError);
  }
  static DVARequestError errorWithCodeCustomMessage(long code, const std::string& customMessage) {
    return DVARequestError(code, nullptr, 0, customMessage, std::nullopt);
  }
  // The message is the underlying error's description.
  static DVARequestError errorWithCodeUnderlyingError(long code, const DVAError& underlyingError);
  // An error of any other domain is not made: the result is code 11 with that error underneath.
  static DVARequestError initWithDomainCodeUserInfo(const std::string& domain, long code,
                                                    const foundation::Dictionary& userInfo);

  // The fixed message of a code; code 0's for an unknown one.
  static std::string messageForCode(long code);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const foundation::Dictionary& userInfo() const { return userInfo_; }
  std::optional<std::string> localizedDescription() const;
  const std::optional<DVAError>& underlyingError() const { return underlyingError_; }
  // The same domain, code and message as a plain error.
  DVAError error() const;

private:
  std::string domain_ = kDVAErrorDomain;
  long code_ = 0;
  foundation::Dictionary userInfo_;
  std::optional<DVAError> underlyingError_;
};

// The standard English text of an HTTP status, in lower case ("not found"); for unknown codes
// the text of the status class ("server error").
std::string DVALocalizedStringForStatusCode(long statusCode);

}  // namespace brimvale::ads
