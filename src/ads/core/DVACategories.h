#pragma once
// Small helpers every ad subsystem shares: URL parameters and queries, the request builder, the
// private error domain, URL-template macros, MD5 text, number text, HTTP cache dates, rectangles
// and a base-N encoder. All may be called from any thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/BaseNEncoding.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

using DVAQueryParameters = std::vector<std::pair<std::string, std::string>>;
using DVAHeaders = std::map<std::string, std::string>;

// ---- strings and URLs (URLs are absolute URL texts) ----

// Percent-escapes (UTF-8, upper-case hex) everything but letters, digits and "-._~".
std::string dva_stringByEscapingAsURLParameter(std::string_view text);
// Appends the pairs in order ("?" first when the URL has no query yet, else "&"); each value is
// escaped, and an empty value leaves the bare key. An "&adurl=..." tail stays at the very end.
// Nothing when the result is not a valid URL.
std::optional<std::string> dva_URLByAppendingQueryParameters(const std::string& url,
                                                             const DVAQueryParameters& parameters);
// The percent-decoded values of the query pieces "key=value" (exactly one "="), in order; nothing
// when none matched.
std::optional<std::vector<std::string>> dva_parameterValuesForKey(const std::string& url,
                                                                  const std::string& key);
std::optional<std::string> dva_parameterValueForKey(const std::string& url, const std::string& key);
// The query (or the text after the first "?") split at "&" and ";"; later keys replace earlier.
std::map<std::string, std::string> dva_dictionaryFromQueryParametersAndConvertKeysToLowercase(
    const std::string& url, bool lowercaseKeys);
// For "/a/b/c..." the second and third path segments joined by "/"; nothing for shorter paths.
std::optional<std::string> dva_impressionTicket(const std::string& url);
std::string dva_absoluteStringWithoutFragmentComponent(const std::string& url);
bool dva_isHostEqualToString(const std::string& url, const std::string& host, bool caseSensitive);
bool dva_isSchemeEqualToString(const std::string& url, const std::string& scheme, bool caseSensitive);
std::string dva_stripTrailingSlash(const std::string& text);
bool dva_isEquivalentToURLString(const std::string& a, const std::string& b);
// The URLs among the pieces split at spaces and tabs (line ends do not split); nothing when none.
std::optional<std::vector<std::string>> DVAURLsFromWhitespaceSeparatedString(const std::string& text);

// ---- requests ----

struct DVAURLRequest {
  std::string url;
  std::string method = "GET";
  DVAHeaders headers;
  std::string body;
};
// The given headers, then "User-Agent" (the device's, when not empty), then, only with both a
// body and a type, a POST with "Content-Length" and "Content-Type". Nothing for no URL.
std::optional<DVAURLRequest> dva_requestForURL(const std::optional<std::string>& url,
                                               const std::optional<std::string>& data,
                                               const std::optional<DVAHeaders>& headers,
                                               const std::optional<std::string>& type);

// ---- errors ----

inline constexpr const char* kDVAPrivateErrorDomain = "com.deviri.ads.private";
struct DVAError {
  std::string domain;
  long code = 0;
  std::optional<std::string> localizedDescription;
  std::optional<std::string> localizedFailureReason;
};
DVAError dva_errorWithDomain(const std::string& domain, long code,
                             const std::optional<std::string>& description);
DVAError dva_errorWithCode(long code, const std::optional<std::string>& description);
// "File could not be read." (1), "Internal error." (2), "Invalid argument." (3); else nothing.
std::optional<std::string> dva_localizedDescriptionForErrorCode(long code);

// ---- dictionaries ----

template <class T>
const T* dva_objectForKeyIfIsKindOf(const foundation::Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<T>();
}

// ---- URL-template macros: "@name@" is a macro, "@@" a literal at-sign ----

std::string dva_escapeAts(std::string_view text);
// Replaces every macro whose name matches `namePattern` (a regular expression) by `value` taken
// literally; escaped "@@" pairs around the macro stay. Nothing happens when either is missing or
// the pattern does not compile.
void dva_replaceAtQuotedKeywordPattern(std::string& text, const std::optional<std::string>& namePattern,
                                       const std::optional<std::string>& value);
void dva_removeAtQuotedKeywords(std::string& text);
void dva_unescapeAts(std::string& text);
// Fills a template: each value (at-signs escaped) replaces its macro, remaining macros go, and
// "@@" becomes "@". Example: "u=@user@&m=@missing@&e=a@@b" with user "me@home" gives
// "u=me@home&m=&e=a@b".
std::string DVAExpandURLTemplate(std::string text, const DVAQueryParameters& values);

// ---- hashes and numbers ----

// MD5 of the UTF-8 bytes; nothing when the text is not valid UTF-8.
std::optional<std::array<std::uint8_t, 16>> dva_MD5Data(std::string_view text);
// 32 lower-case hex digits; the empty string when there is no digest.
std::string dva_MD5String(std::string_view text);
// "%f" without trailing zeros or a bare trailing point: 1.5 -> "1.5", 2.0 -> "2", 100.0 -> "100".
std::string DVAStringFromDouble(double value);
// A C++ symbol or type name as a reader writes it ("brimvale::ads::DVASlot"); the name as given
// when it cannot be demangled.
std::string DVADemangledName(const char* name);

// ---- HTTP cache dates (header names looked up exactly as written) ----

std::optional<foundation::Date> dva_dateFromHttpDateString(const std::string& text);
// Until when a response with these headers may be reused; nothing when it may not. A "Date"
// that does not parse counts as now.
std::optional<foundation::Date> dva_expirationDate(const DVAHeaders& headers,
                                                   foundation::Date now = std::chrono::system_clock::now());

// ---- rectangles (orientations: 1 portrait, 2 upside down, 3 landscape right, 4 left) ----

foundation::Dictionary DVAShortDictionaryFromCGRect(uikit::Rect rect);
uikit::Rect DVAStandardizeRect(uikit::Rect rect);
// Unchanged on OS 8 or later (of the device profile); below, rotated into the orientation.
uikit::Rect DVARectRotatedForOrientation(long orientation, uikit::Rect rect, uikit::Rect bounds);
uikit::Rect DVARectInInterfaceOrientation(uikit::Rect rect);

// ---- base-N text encoding ----

// The ad code's name for the base-N text encoder of the foundation layer.
using DVA_BaseNStringEncoding = foundation::BaseNEncoding;

}  // namespace brimvale::ads
