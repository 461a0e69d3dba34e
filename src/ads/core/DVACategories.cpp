/*
 * Takes apart and rebuilds URL texts, prepares requests, fills macro templates, turns HTTP cache
 * headers into an expiry time, and rotates rectangles. URLs stay plain strings: foundation::Url
 * checks them or locates a part, and the edits are made on the text itself. Template filling
 * chains the at-sign functions in a fixed order, escaping values, replacing macros, removing the
 * leftovers and only then unescaping. dva_expirationDate relies on dva_dateFromHttpDateString for
 * its date headers. The only state kept here is the set of ICU date parsers, used under a lock,
 * while user agent, OS version and orientation are read from DVADevice on each call.
 */
#include "ads/core/DVACategories.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>
#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <mutex>

#include "ads/core/DVADevice.h"
#include "crypto/Crypto.h"
#include "foundation/Lookup.h"
#include "foundation/Regex.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {

namespace {
// Cuts at each character found in separators and keeps empty pieces, so "a&&b" gives "a", "" and
// "b", and an empty text gives one empty piece. Callers that count pieces depend on this: "k="
// must yield two.
std::vector<std::string> split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece, which no separator ends, is
  // stored too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::string dva_stringByEscapingAsURLParameter(std::string_view text) {
  return foundation::escapeQueryParameter(text);
}

std::optional<std::string> dva_URLByAppendingQueryParameters(const std::string& url,
                                                             const DVAQueryParameters& parameters) {
  std::string base = url, tail;
  if (auto at = base.find("&adurl="); at != std::string::npos) {
    tail = base.substr(at);
    base.erase(at);
  }
  auto parsed = foundation::Url::parse(base);
  bool hasQuery = parsed && parsed->hasQuery && !parsed->query.empty();
  std::string out = base;
  bool first = true;
  for (const auto& [key, value] : parameters) {
    // Only the first pair can open the query; the pairs after it always follow one.
    out += (first && !hasQuery) ? "?" : "&";
    first = false;
    out += key;
    std::string escaped = dva_stringByEscapingAsURLParameter(value);
    if (!escaped.empty()) out += "=" + escaped;
  }
  out += tail;
  if (!foundation::Url::parse(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> dva_parameterValuesForKey(const std::string& url,
                                                                  const std::string& key) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || !parsed->hasQuery) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& piece : split(parsed->query, "&")) {
    auto parts = split(piece, "=");
    // The key is compared with the raw piece before any decoding. "k" and "k=a=b" are skipped
    // because they do not split into two parts, while "k=" counts as an empty value.
    if (parts.size() != 2 || parts[0] != key) continue;
    if (auto decoded = foundation::percentDecode(parts[1])) values.push_back(*decoded);
  }
  if (values.empty()) return std::nullopt;
  return values;
}

std::optional<std::string> dva_parameterValueForKey(const std::string& url, const std::string& key) {
  auto values = dva_parameterValuesForKey(url, key);
  if (!values) return std::nullopt;
  // There is always a first element, because dva_parameterValuesForKey returns nothing instead of
  // an empty list.
  return values->front();
}

std::map<std::string, std::string> dva_dictionaryFromQueryParametersAndConvertKeysToLowercase(
    const std::string& url, bool lowercaseKeys) {
  std::map<std::string, std::string> result;
  std::string query;
  auto parsed = foundation::Url::parse(url);
  if (parsed && parsed->hasQuery) {
    query = parsed->query;
  } else if (auto q = url.find('?'); q != std::string::npos) {
    query = url.substr(q + 1);
  }
  if (query.empty()) return result;
  for (const auto& piece : split(query, "&;")) {
    auto parts = split(piece, "=");
    if (parts.size() != 2) continue;
    auto k = foundation::percentDecode(parts[0]);
    auto v = foundation::percentDecode(parts[1]);
    if (!k || !v) continue;
    // Lower-casing follows decoding, so escaped letters are folded too. Keys that differ only in
    // case then share one entry: "a=1;A=2" ends as a=2.
    result[lowercaseKeys ? foundation::text::toLower(*k) : *k] = *v;
  }
  return result;
}

std::optional<std::string> dva_impressionTicket(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed) return std::nullopt;
  std::vector<std::string> components;
  std::string_view path = parsed->path;
  // The leading slash counts as a component of its own, which shifts the indexes: "/a/b/c" becomes
  // "/", "a", "b", "c", and elements 2 and 3 give "b/c". Empty segments are dropped, so "/a//b/c"
  // gives the same.
  if (!path.empty() && path.front() == '/') components.push_back("/");
  for (const auto& segment : split(path, "/"))
    if (!segment.empty()) components.push_back(segment);
  if (components.size() < 4) return std::nullopt;
  return components[2] + "/" + components[3];
}

std::string dva_absoluteStringWithoutFragmentComponent(const std::string& url) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed || !parsed->hasFragment) return url;
  return url.substr(0, url.size() - parsed->fragment.size() - 1);
}

bool dva_isHostEqualToString(const std::string& url, const std::string& host, bool caseSensitive) {
  auto parsed = foundation::Url::parse(url);
  if (!parsed) return false;
  return caseSensitive ? parsed->host == host
                       : foundation::text::toLower(parsed->host) == foundation::text::toLower(host);
}

bool dva_isSchemeEqualToString(const std::string& url, const std::string& scheme, bool caseSensitive) {
  auto colon = url.find(':');
  if (colon == std::string::npos || !foundation::Url::parse(url)) return false;
  std::string own = url.substr(0, colon);
  return caseSensitive ? own == scheme
                       : foundation::text::toLower(own) == foundation::text::toLower(scheme);
}

// Removes one slash at most, so "a//" becomes "a/".
std::string dva_stripTrailingSlash(const std::string& text) {
  if (!text.empty() && text.back() == '/') return text.substr(0, text.size() - 1);
  return text;
}

bool dva_isEquivalentToURLString(const std::string& a, const std::string& b) {
  return dva_stripTrailingSlash(a) == dva_stripTrailingSlash(b);
}

std::optional<std::vector<std::string>> DVAURLsFromWhitespaceSeparatedString(const std::string& text) {
  std::vector<std::string> urls;
  for (const auto& piece : split(text, " \t"))
    if (!piece.empty() && foundation::Url::parseReference(piece)) urls.push_back(piece);
  if (urls.empty()) return std::nullopt;
  return urls;
}

std::optional<DVAURLRequest> dva_requestForURL(const std::optional<std::string>& url,
                                               const std::optional<std::string>& data,
                                               const std::optional<DVAHeaders>& headers,
                                               const std::optional<std::string>& type) {
  if (!url) return std::nullopt;
  DVAURLRequest request;
  request.url = *url;
  if (headers) request.headers = *headers;
  std::string agent = DVADevice::sharedInstance().userAgentString();
  // Replaces a "User-Agent" entry passed in by the caller; an empty device agent leaves that entry
  // alone.
  if (!agent.empty()) request.headers["User-Agent"] = agent;
  // Tests presence, not length: an empty body with a type is still a POST with "Content-Length" 0,
  // whereas a body without a type is dropped and the request stays a GET.
  if (data && type) {
    request.method = "POST";
    request.body = *data;
    request.headers["Content-Length"] = std::to_string(data->size());
    request.headers["Content-Type"] = *type;
  }
  return request;
}

DVAError dva_errorWithDomain(const std::string& domain, long code,
                             const std::optional<std::string>& description) {
  // The one description fills both the localized description and the failure reason.
  return DVAError{domain, code, description, description};
}

DVAError dva_errorWithCode(long code, const std::optional<std::string>& description) {
  return dva_errorWithDomain(kDVAPrivateErrorDomain, code, description);
}

std::optional<std::string> dva_localizedDescriptionForErrorCode(long code) {
  switch (code) {
    case 1: return "File could not be read.";
    case 2: return "Internal error.";
    case 3: return "Invalid argument.";
    default: return std::nullopt;
  }
}

std::string dva_escapeAts(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '@') out += '@';
  }
  return out;
}

void dva_replaceAtQuotedKeywordPattern(std::string& text, const std::optional<std::string>& namePattern,
                                       const std::optional<std::string>& value) {
  if (!namePattern || !value) return;
  std::optional<foundation::Regex> regex;
  try {
    // An opening at-sign counts only after an even run of them: "@@@user@" keeps "@@" as group 1
    // and is replaced, while "@@user@" holds an escaped pair and stays. The lookbehinds stop a
    // match from starting inside a run and a name from ending in an at-sign. The name pattern must
    // not contain a capturing group, since that would renumber the second run, which the
    // replacement calls $2.
    regex.emplace("(?<!@)((?:@@)*)@" + *namePattern + "(?<!@)((?:@@)*)@");
  } catch (const foundation::RegexError&) {
    return;
  }
  std::string literal;
  for (char c : *value) {
    // Both characters are special in the replacement text; without the backslash a value such as
    // "$1" would be read as a group reference.
    if (c == '$' || c == '\\') literal += '\\';
    literal += c;
  }
  try {
    text = regex->replaceAll(text, "$1" + literal + "$2");
  } catch (const foundation::RegexError&) {
    // A search that outgrows the matcher's stack leaves the text as it was.
  }
}

// The pattern needs at least one character between the at-signs, so an escaped pair is not taken
// for a nameless macro. Blanks are allowed in a name: "a@b c@d" becomes "ad".
void dva_removeAtQuotedKeywords(std::string& text) { dva_replaceAtQuotedKeywordPattern(text, "[^@]+", ""); }

void dva_unescapeAts(std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second half of a pair, reading from the left: "@@@" becomes "@@", and a lone
    // at-sign stays.
    if (text[i] == '@' && i + 1 < text.size() && text[i + 1] == '@') ++i;
  }
  text = std::move(out);
}

std::string DVAExpandURLTemplate(std::string text, const DVAQueryParameters& values) {
  for (const auto& [name, value] : values) {
    // The name is matched literally.
    std::string pattern = "\\Q" + name + "\\E";
    // Escaping the value keeps its own at-signs from being read as macros by later rounds or by
    // the removal below: "me@home" travels as "me@@home" until dva_unescapeAts restores it, which
    // therefore has to come last.
    dva_replaceAtQuotedKeywordPattern(text, pattern, dva_escapeAts(value));
  }
  dva_removeAtQuotedKeywords(text);
  dva_unescapeAts(text);
  return text;
}

std::optional<std::array<std::uint8_t, 16>> dva_MD5Data(std::string_view text) {
  if (!foundation::text::isValidUtf8(text)) return std::nullopt;
  auto digest = crypto::md5(text);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), 16, out.begin());
  return out;
}

std::string dva_MD5String(std::string_view text) {
  auto digest = dva_MD5Data(text);
  return digest ? crypto::hex(*digest) : std::string();
}

std::string DVAStringFromDouble(double value) {
  // Large enough for the longest finite double, which "%f" writes with 309 digits before the
  // point.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", value);
  std::string s = buf;
  // Infinities and NaN are printed without a point and are returned as they are.
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point has kept the loop above from eating zeros of the whole part: "100.000000" shrinks to
  // "100." and then to "100". Digits past the sixth decimal are already rounded away, so 0.1234567
  // gives "0.123457".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {
struct HttpDateFormats {
  std::mutex mutex;  // a date format must not parse on two threads at once
  std::vector<UDateFormat*> formats;
  HttpDateFormats() {
    for (const char* pattern :
         {"EEE, dd MMM yyyy HH:mm:ss z", "EEE MMM d HH:mm:ss yyyy", "EEEE, dd-MMM-yy HH:mm:ss z"}) {
      std::u16string p(pattern, pattern + std::char_traits<char>::length(pattern));
      UErrorCode status = U_ZERO_ERROR;
      // The GMT zone given here applies to the second pattern, which has no zone field of its own.
      UDateFormat* f = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US", u"GMT", -1, p.data(),
                                 static_cast<int32_t>(p.size()), &status);
      if (U_SUCCESS(status) && f) {
        // Strict parsing refuses impossible fields, such as day 32, instead of rolling them over
        // into the next month.
        udat_setLenient(f, false);
        formats.push_back(f);
      }
    }
  }
};
}  // namespace

std::optional<foundation::Date> dva_dateFromHttpDateString(const std::string& text) {
  static HttpDateFormats* formats = new HttpDateFormats;  // made once, kept for the process
  // UTF-16 never needs more units than UTF-8 needs bytes, so the text's size plus one for the
  // terminator is enough.
  std::u16string u(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(u.data(), static_cast<int32_t>(u.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::lock_guard lock(formats->mutex);
  for (UDateFormat* f : formats->formats) {
    int32_t position = 0;
    // Must be cleared for each format: ICU functions return at once when handed a failed status,
    // so one miss would make the remaining formats fail too.
    status = U_ZERO_ERROR;
    UDate date = udat_parse(f, u.data(), length, &position, &status);
    // The whole text has to be consumed; a valid date followed by anything else is refused.
    if (U_SUCCESS(status) && position == length) {
      return foundation::Date(std::chrono::duration_cast<foundation::Date::duration>(
          std::chrono::duration<double, std::milli>(date)));
    }
  }
  return std::nullopt;
}

std::optional<foundation::Date> dva_expirationDate(const DVAHeaders& headers, foundation::Date now) {
  auto header = [&](const char* name) { return foundation::lookup(headers, name); };
  if (auto pragma = header("Pragma"); pragma && *pragma == "no-cache") return std::nullopt;
  foundation::Date reference = now;
  if (auto date = header("Date"))
    if (auto parsed = dva_dateFromHttpDateString(*date)) reference = *parsed;
  if (auto control = header("Cache-Control")) {
    if (control->find("no-store") != std::string::npos) return std::nullopt;
    if (auto at = control->find("max-age="); at != std::string::npos) {
      std::size_t i = at + 8;
      while (i < control->size() && std::isspace(static_cast<unsigned char>((*control)[i]))) ++i;
      std::size_t start = i;
      // A sign is accepted so that a negative age is read as a number and refused below, not
      // mistaken for a missing one.
      if (i < control->size() && ((*control)[i] == '-' || (*control)[i] == '+')) ++i;
      std::size_t digits = i;
      while (i < control->size() && std::isdigit(static_cast<unsigned char>((*control)[i]))) ++i;
      if (i > digits) {
        long long seconds = 0;
        try {
          seconds = std::stoll(control->substr(start, i - start));
        } catch (const std::out_of_range&) {
          // Too many digits for a long long: a negative number is treated as expired, a positive
          // one as a very long age.
          seconds = (*control)[start] == '-' ? -1 : std::numeric_limits<int>::max();
        }
        if (seconds < 1) return std::nullopt;
        // The cap of 3153600000 seconds keeps the addition below from overflowing the date's tick
        // count.
        seconds = std::min<long long>(seconds, 100LL * 365 * 24 * 3600);
        return reference + std::chrono::seconds(seconds);
      }
    }
  }
  if (auto expires = header("Expires")) {
    if (auto parsed = dva_dateFromHttpDateString(*expires)) {
      auto span = *parsed - reference;
      // The lifetime is measured between the two header dates and then counted from the local
      // clock. With "Date" 12:00, "Expires" 12:10 and now 12:03 the result is 12:13, whereas
      // max-age=600 counts from "Date" and gives 12:10.
      if (span > foundation::Date::duration::zero()) return now + span;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

uikit::Rect DVAStandardizeRect(uikit::Rect r) {
  if (r.width < 0) {
    // The origin moves before the sign is flipped: x 10 with width -4 becomes x 6 with width 4.
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

foundation::Dictionary DVAShortDictionaryFromCGRect(uikit::Rect rect) {
  auto r = DVAStandardizeRect(rect);
  return {{"x", r.x}, {"y", r.y}, {"w", r.width}, {"h", r.height}};
}

// The bounds must be the portrait ones, and the rectangle's sizes must not be negative, since its
// origin is taken as the minimum corner. In bounds of 320 by 480, {10, 20, 100, 50} becomes {210,
// 410, 100, 50} for orientation 2, {20, 210, 50, 100} for 3 and {410, 10, 50, 100} for 4.
uikit::Rect DVARectRotatedForOrientation(long orientation, uikit::Rect rect, uikit::Rect bounds) {
  if (DVADevice::sharedInstance().isOSAtLeastMajorMinorPatch(8, 0, 0)) return rect;
  const double W = bounds.width, H = bounds.height;
  const double minX = rect.x, minY = rect.y, maxX = rect.x + rect.width, maxY = rect.y + rect.height;
  switch (orientation) {
    case 2: return {W - maxX, H - maxY, rect.width, rect.height};
    case 3: return {minY, W - maxX, rect.height, rect.width};
    case 4: return {H - maxY, minX, rect.height, rect.width};
    default: return rect;
  }
}

uikit::Rect DVARectInInterfaceOrientation(uikit::Rect rect) {
  auto& device = DVADevice::sharedInstance();
  if (device.isOSAtLeastMajorMinorPatch(8, 0, 0)) return rect;
  // The screen the window stands on, turned back to the profile's portrait (which the monitor
  // need not be: the upright bounds would not match the window's coordinates).
  auto screen = device.standardizedOrientedScreenBounds();
  // In landscape 480 by 320 becomes 320 by 480, the upright width and height that the rotation
  // subtracts from.
  if (device.orientationLandscape()) std::swap(screen.width, screen.height);
  return DVARectRotatedForOrientation(device.statusBarOrientation(), rect, screen);
}

std::string DVADemangledName(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && text ? text : name;
  // The demangler allocates its result with malloc and leaves it to the caller, so it is freed
  // once copied; after a failure the pointer is null and free does nothing.
  std::free(text);
  return out;
}

}  // namespace brimvale::ads
