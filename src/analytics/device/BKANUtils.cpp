/*
 * Collects helpers for digests, typed reads from loosely typed dictionaries, query strings, number
 * tests, Base64 and JSON, plus a debug printer. The printer's switch and prefix are the only state
 * kept here, and logMutex guards both. The dictionary readers accept any Value and answer with a
 * default when it is not a dictionary. Failed JSON calls write their error trace to the log
 * whether or not the debug printer is on.
 */
#include "analytics/device/BKANUtils.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/SystemSources.h"
#include "analytics/text/BKANBaseNStringEncoding.h"
#include "analytics/text/BKANJson.h"
#include "crypto/Crypto.h"
#include "foundation/Log.h"
#include "foundation/Url.h"

namespace brimvale::analytics {

using foundation::Dictionary;
using foundation::Value;

namespace {

std::mutex logMutex;
bool gOpenLog = false;
std::string gPrefix;

std::string trimSpace(std::string_view s) {
  // The casts below are needed: isspace is undefined for negative values other than EOF, which
  // bytes above 0x7F can become where char is signed.
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string traceText(const std::vector<BKANJsonError>& trace) {
  std::string out = "(";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    out += i ? ", " : "";
    out += "Error Domain=" + std::string(BKANJsonBase::kErrorDomain) + " Code=" + std::to_string(trace[i].code) +
           " \"" + trace[i].message + "\"";
  }
  return out + ")";
}

}  // namespace

std::string BKANUtils::md5Value(const std::string& text) {
  // Up to the first NUL, as a C string.
  return crypto::hex(crypto::md5(std::string_view(text.c_str())), true);
}

std::string BKANUtils::urlEncode(std::string_view text) { return foundation::percentEncode(text); }

std::optional<std::string> BKANUtils::urlDecode(std::string_view text) { return foundation::percentDecode(text); }

// Numbers and bools become text: true gives "1", and 0.1 gives "0.1", the shortest form that reads
// back as the same double. A non-dictionary, an empty key, a missing entry and null all give "".
std::string BKANUtils::getStringFromDictionary(const Value& dictionary, const std::string& key) {
  auto d = dictionary.get<Dictionary>();
  if (!d || key.empty()) return "";
  auto it = d->find(key);
  if (it == d->end() || it->second.isNull()) return "";
  if (auto s = it->second.get<std::string>()) return *s;
  if (auto i = it->second.get<std::int64_t>()) return std::to_string(*i);
  if (auto b = it->second.get<bool>()) return *b ? "1" : "0";
  if (auto x = it->second.get<double>()) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *x);
    return std::string(buf, r.ptr);
  }
  return foundation::describe(it->second);
}

std::int64_t BKANUtils::getIntergerFromDictionary(const Value& dictionary, const std::string& key) {
  // A stored INT64_MAX cannot be told from a missing value.
  constexpr std::int64_t missing = INT64_MAX;
  auto d = dictionary.get<Dictionary>();
  if (!d || key.empty()) return missing;
  auto it = d->find(key);
  if (it == d->end()) return missing;
  if (auto i = it->second.get<std::int64_t>()) return *i;
  if (auto x = it->second.get<double>()) return static_cast<std::int64_t>(*x);
  if (auto b = it->second.get<bool>()) return *b ? 1 : 0;
  if (auto s = it->second.get<std::string>(); s && isPureInt(*s)) {
    // isPureInt has ruled out empty text, so t[0] exists. from_chars rejects a leading '+', which
    // is therefore skipped: " +42 " is trimmed to "+42" and read as 42.
    std::string t = trimSpace(*s);
    std::int64_t v = 0;
    std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
    return v;
  }
  return missing;
}

Dictionary BKANUtils::getDictionaryFromDictionary(const Value& dictionary, const std::string& key) {
  auto d = dictionary.get<Dictionary>();
  if (!d) return {};
  auto it = d->find(key);
  if (it == d->end()) return {};
  if (auto sub = it->second.get<Dictionary>()) return *sub;
  return {};
}

Dictionary BKANUtils::dictionaryWithQueryString(std::string_view query) {
  Dictionary out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    std::size_t eq = part.find('=');
    // Only parts with exactly one '=' count: "a=1&flag&b=2=3" gives just a=1, while "c=" gives c
    // an empty string.
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      auto key = part.substr(0, eq), value = part.substr(eq + 1);
      // Text that does not decode is kept as it stands, and a repeated key keeps its last value.
      out[urlDecode(key).value_or(std::string(key))] = Value(urlDecode(value).value_or(std::string(value)));
    }
    // Steps past the '&'. After the last part start is size + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::string BKANUtils::queryStringWithDictionary(const Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    if (!out.empty()) out += '&';
    auto s = value.get<std::string>();
    // Keys are written as they are, so they must already be fit for a URL; only values are
    // encoded.
    out += key + "=" + urlEncode(s ? *s : foundation::describe(value));
  }
  return out;
}

bool BKANUtils::isPureInt(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return false;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // A sign alone is not a number.
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}

bool BKANUtils::isPureFloat(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return false;
  const char* first = t.data() + (t[0] == '+' ? 1 : 0);
  double v = 0;
  auto r = std::from_chars(first, t.data() + t.size(), v);
  // The number must fill the whole text: "1.5x" stops at the x and fails, as does "1e999", which
  // is out of range.
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

std::string BKANUtils::base64Encode(std::string_view utf8) {
  return BKANBaseNStringEncoding::rfc4648Base64StringEncoding().encode(utf8);
}

std::string BKANUtils::base64EncodeData(const std::vector<std::uint8_t>& data) {
  return BKANBaseNStringEncoding::rfc4648Base64StringEncoding().encode(data);
}

std::optional<std::string> BKANUtils::JSONFragment(const Value& value) {
  BKANJsonWriter writer;
  auto text = writer.stringWithFragment(value);
  if (!text) foundation::log::line("-JSONFragment failed. Error trace is: " + traceText(writer.errorTrace()));
  return text;
}

std::optional<Value> BKANUtils::JSONValue(std::optional<std::string_view> text) {
  BKANJsonParser parser;
  auto value = parser.objectWithString(text);
  if (!value) foundation::log::line("-JSONValue failed. Error trace is: " + traceText(parser.errorTrace()));
  return value;
}

void BKANUtils::setOpenLog(bool open) {
  std::lock_guard lock(logMutex);
  gOpenLog = open;
}

bool BKANUtils::openLog() {
  std::lock_guard lock(logMutex);
  return gOpenLog;
}

void BKANUtils::setPrefix(std::string prefix) {
  std::lock_guard lock(logMutex);
  gPrefix = std::move(prefix);
}

void BKANUtils::outLog(std::optional<std::string_view> text) {
  std::string prefix;
  {
    // Switch and prefix are read under the lock and the prefix is copied, so that the lock is free
    // again before the line is formatted and written.
    std::lock_guard lock(logMutex);
    if (!gOpenLog) return;
    prefix = gPrefix;
  }
  if (!text) {
    foundation::log::line("nil");
    return;
  }
  char head[64];
  // The thread number is padded to five places: thread 42 prints as "(   42)".
  std::snprintf(head, sizeof head, "[%s(%5d)] - ", BKANProtocolData::timeMSString().c_str(),
                static_cast<int>(syscall(SYS_gettid)));
  std::string body = prefix.empty() ? std::string(*text) : prefix + " " + std::string(*text);
  foundation::log::line(head + body + " ");
}

std::int64_t BKANUtils::getRand(std::int64_t min, std::int64_t max) {
  const std::uint32_t r = random32();
  // max must be at least min; max == min - 1 would make span 0 and the remainder a division by
  // zero. For 1 to 6 span is 6, and r = 14 gives 1 + 14 % 6 = 3. r has 32 bits, so no result lies
  // more than 4294967295 above min.
  const auto span = static_cast<std::uint64_t>(max - min) + 1;
  return min + static_cast<std::int64_t>(r % span);
}

}  // namespace brimvale::analytics
