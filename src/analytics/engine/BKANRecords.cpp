/*
 * Builds the analytics records, turns them into dictionaries and back, and formats their log
 * lines. The encode and decode of a subclass run the base version first and then handle their own
 * keys, so the two must change together. Restoring starts at fromCoded, which picks the class from
 * the coded type and lets the virtual decode fill it. The coded helpers answer a missing or
 * wrongly typed entry with an empty or zero value, so a partial archive still loads.
 */
#include "analytics/engine/BKANRecords.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "analytics/device/BKANUtil.h"
#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

using foundation::Dictionary;
using foundation::Value;

namespace {

std::string orNull(const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); }

// Floors instead of truncating, so -0.5 falls in the last second before 1970 and not in second 0;
// NaN and infinity are shown as the epoch. A format whose result does not fit the buffer would
// give an empty string, because strftime then returns 0.
std::string formatLocal(double seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(std::isfinite(seconds) ? std::floor(seconds) : 0);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::optional<std::string> codedString(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto s = it->second.get<std::string>()) return *s;
  return std::nullopt;
}

// Falls back to the integer form, so a number held as integer 5 reads as 5.0.
double codedDouble(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return 0;
  if (auto v = it->second.get<double>()) return *v;
  if (auto v = it->second.get<std::int64_t>()) return static_cast<double>(*v);
  return 0;
}

// The bool branch serves sendingFlag, which encode stores as a bool and decode tests against 0.
// Doubles lose their fraction: 2.9 reads as 2.
std::int64_t codedInt(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return 0;
  if (auto v = it->second.get<std::int64_t>()) return *v;
  if (auto v = it->second.get<double>()) return truncatedInt64(*v);
  if (auto v = it->second.get<bool>()) return *v ? 1 : 0;
  return 0;
}

// An absent string writes no key, so decoding gives nullopt again and absent stays distinct from
// empty.
void putString(Dictionary& d, const char* key, const std::optional<std::string>& s) {
  if (s) d[key] = Value(*s);
}

// snprintf cuts the text at 63 characters, so a huge double is shortened and cannot overrun the
// buffer.
std::string formatF(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

std::string localDateString(double seconds) { return formatLocal(seconds, "%Y-%m-%d"); }
std::string localTimeString(double seconds) { return formatLocal(seconds, "%H:%M:%S"); }

std::int64_t truncatedInt64(double value, double factor) {
  double v = value * factor;
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9223372036854774784.0;  // the largest double below 2^63
  // The integer maximum becomes 2^63 when converted to double, so a "greater than" test against it
  // would let 2^63 through to an undefined cast. Both bounds are tested on the product, before the
  // cast: 1.2345 with factor 1000 passes and gives 1234, while 1e19 gives the maximum.
  if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// ---- base ----------------------------------------------------------------------------------

BKANBaseEvent::BKANBaseEvent(std::string recordType, double now)
    : type(std::move(recordType)), date(localDateString(now)), time(localTimeString(now)), ts(now) {}

// The session id is the one base field that may be missing from the result; the others are written
// even when empty.
Dictionary BKANBaseEvent::encode() const {
  Dictionary d;
  d["self.type"] = Value(type);
  d["self.date"] = Value(date);
  d["self.time"] = Value(time);
  putString(d, "self.session_id", session_id);
  d["self.ts"] = Value(ts);
  d["self.sendingFlag"] = Value(sendingFlag);
  return d;
}

void BKANBaseEvent::decode(const Dictionary& coded) {
  // A missing type keeps the constructor's value, while the fields below are reset. For "kvg" this
  // line is what restores the kind, since fromCoded builds both key-value kinds as "kve".
  if (auto s = codedString(coded, "self.type")) type = *s;
  date = codedString(coded, "self.date").value_or("");
  time = codedString(coded, "self.time").value_or("");
  session_id = codedString(coded, "self.session_id");
  ts = codedDouble(coded, "self.ts");
  sendingFlag = codedInt(coded, "self.sendingFlag") != 0;
}

void BKANBaseEvent::outputBKLog() const {
  // Tested before the text is built, which for a key-value record means describing its whole
  // dictionary.
  if (!bklog::enabled()) return;
  std::string text = logText();
  if (!text.empty()) bklog::log(text);
}

// The content is not compared: two events of the same class and ts are equal even with different
// ids, and so are a "kve" and a "kvg" record, which share a class.
bool BKANBaseEvent::isEqual(const BKANBaseEvent& other) const {
  return this == &other || (typeid(*this) == typeid(other) && ts == other.ts);
}

std::shared_ptr<BKANBaseEvent> BKANBaseEvent::fromCoded(const Dictionary& coded) {
  auto type = codedString(coded, "self.type");
  if (!type) return nullptr;
  std::shared_ptr<BKANBaseEvent> record;
  // The zeros here and below are placeholders; decode overwrites the ts, date and time made from
  // them.
  if (*type == "event")
    record = std::make_shared<BKANEvent>(0);
  else if (*type == "kve" || *type == "kvg")
    record = std::make_shared<BKANKve>(0);
  else if (*type == "error")
    record = std::make_shared<BKANError>(0);
  else if (*type == "terminate")
    record = std::make_shared<BKANTerminate>(0, 0);
  else
    return nullptr;
  record->decode(coded);
  return record;
}

// ---- event ---------------------------------------------------------------------------------

void BKANEvent::updateDu(double now) { du = truncatedInt64(now - ts, 1000); }

Dictionary BKANEvent::encode() const {
  Dictionary d = BKANBaseEvent::encode();
  putString(d, "self.event_id", event_id);
  putString(d, "self.label", label);
  // Coded as 32-bit numbers.
  d["self.acc"] = Value(std::int64_t{static_cast<std::int32_t>(acc)});
  d["self.du"] = Value(std::int64_t{static_cast<std::int32_t>(du)});
  // A null value writes no key, and decode reads a missing key as a null Value, so the round trip
  // holds.
  if (!values.isNull()) d["self.values"] = values;
  return d;
}

void BKANEvent::decode(const Dictionary& coded) {
  BKANBaseEvent::decode(coded);
  event_id = codedString(coded, "self.event_id");
  label = codedString(coded, "self.label");
  acc = codedInt(coded, "self.acc");
  du = codedInt(coded, "self.du");
  auto it = coded.find("self.values");
  values = it == coded.end() ? Value() : it->second;
}

std::string BKANEvent::logText() const {
  std::string text = "event: session_id=" + orNull(session_id) + ", event=" + orNull(event_id);
  if (label && !label->empty()) text += ", label=" + *label;
  // An event that was never timed has du 0, so the line names a duration only from 1 ms up.
  if (du >= 1) text += ", du=" + std::to_string(du);
  return text;
}

// ---- key-value event -----------------------------------------------------------------------

namespace {

constexpr const char* kReservedMessage =
    "BKLOG: (ERROR) 关键字id, ts, du是信标SDK保留字段，不能作为key使用。";
constexpr const char* kKveEntryMessage =
    "BKLOG: (ERROR) Beacon event's keys and values must be string ,key's max length 128 and "
    "value's max length 256";
constexpr const char* kKvgEntryMessage =
    "BKLOG: (ERROR) Beacon event's keys and values must be string ,key's max length 64 and "
    "value's max length 256";

// Takes entries in the dictionary's own order and counts each against the allowance before
// checking it. With 12 text-keyed attributes and no "__ct__", of which two among the first ten are
// not text, a "kve" record keeps 8: the last two do not move up. Keys that become equal after the
// cut share one entry, and the one visited last wins.
Dictionary processDictionary(const Dictionary& in, bool isKVG) {
  std::size_t allowance = in.count("__ct__") ? 11 : 10;
  Dictionary out;
  std::size_t taken = 0;
  for (const auto& [key, value] : in) {
    if (taken == allowance) break;
    ++taken;
    std::string shortKey = BKANUtil::getStringBytesLength(key, 128);
    if (isKVG) {
      if (value.isNull()) {
        bklog::always(kKvgEntryMessage);
        continue;
      }
      // For "kvg" a value of any type but null is stored as it comes, without the cut applied to
      // text below.
      out[shortKey] = value;
      continue;
    }
    auto text = value.get<std::string>();
    if (!text) {
      bklog::always(kKveEntryMessage);
      continue;
    }
    out[shortKey] = Value(BKANUtil::getStringBytesLength(*text, 256));
  }
  return out;
}

}  // namespace

// The reserved names are looked for in all the attributes, before the allowance applies, so a "du"
// in twentieth place still refuses the whole record and callers must expect nullptr. The match is
// exact: "ID" passes. Without values the record is made with no attributes.
std::shared_ptr<BKANKve> BKANKve::initWithIdKeyValuesIsKVG(double now, std::optional<std::string> id,
                                                           std::optional<std::string> key,
                                                           const std::optional<Dictionary>& values,
                                                           bool isKVG) {
  if (values) {
    for (const auto& [name, value] : *values) {
      (void)value;
      if (name == "id" || name == "ts" || name == "du") {
        bklog::always(kReservedMessage);
        return nullptr;
      }
    }
  }
  auto record = std::make_shared<BKANKve>(now);
  record->id = std::move(id);
  record->key = std::move(key);
  record->type = isKVG ? "kvg" : "kve";
  if (values) record->values = processDictionary(*values, isKVG);
  return record;
}

void BKANKve::updateDu(double now) {
  std::int64_t ms = truncatedInt64(now - ts, 1000);
  // Clamped while still 64 bits wide, because du has 32: 30 days are 2592000000 ms and become
  // 2147483647. The lower bound covers a clock that was set back.
  if (ms > std::numeric_limits<std::int32_t>::max()) ms = std::numeric_limits<std::int32_t>::max();
  if (ms < std::numeric_limits<std::int32_t>::min()) ms = std::numeric_limits<std::int32_t>::min();
  du = static_cast<std::int32_t>(ms);
}

Dictionary BKANKve::encode() const {
  Dictionary d = BKANBaseEvent::encode();
  putString(d, "self.id", id);
  putString(d, "self.key", key);
  d["self.values"] = Value(values);
  d["self.du"] = Value(std::int64_t{du});
  return d;
}

void BKANKve::decode(const Dictionary& coded) {
  BKANBaseEvent::decode(coded);
  id = codedString(coded, "self.id");
  key = codedString(coded, "self.key");
  auto it = coded.find("self.values");
  // Cleared first, so a record that already had attributes does not keep them when the key is
  // missing or holds no dictionary. Archived attributes are taken as they are; processDictionary
  // does not run again.
  values.clear();
  if (it != coded.end())
    if (auto d = it->second.get<Dictionary>()) values = *d;
  du = static_cast<std::int32_t>(codedInt(coded, "self.du"));
}

std::string BKANKve::logText() const {
  std::string text = type + ": session_id=" + orNull(session_id) + ", id=" + orNull(id);
  if (du >= 1) text += ", duration=" + std::to_string(du);
  if (key && !key->empty()) text += ",key=" + *key;
  if (!values.empty()) text += ",values=" + foundation::describe(Value(values));
  return text;
}

// ---- error ---------------------------------------------------------------------------------

Dictionary BKANError::encode() const {
  Dictionary d = BKANBaseEvent::encode();
  putString(d, "self.context", context);
  return d;
}

void BKANError::decode(const Dictionary& coded) {
  BKANBaseEvent::decode(coded);
  context = codedString(coded, "self.context");
}

std::string BKANError::logText() const {
  return "error: session_id=" + orNull(session_id) + ", context=" + orNull(context);
}

// ---- ended session -------------------------------------------------------------------------

Dictionary BKANTerminate::encode() const {
  Dictionary d = BKANBaseEvent::encode();
  d["self.duration"] = Value(duration);
  // Pages are coded as a list of pairs, such as [["Home", 12], ["Shop", 30]], which keeps their
  // order and lets one name occur twice; a dictionary keyed by name would lose both.
  foundation::Array pages;
  for (const auto& [name, seconds] : pageViews) pages.emplace_back(foundation::Array{Value(name), Value(seconds)});
  d["self.pageViews"] = Value(std::move(pages));
  d["self.latitude"] = Value(latitude);
  d["self.longitude"] = Value(longitude);
  d["self.gps_time"] = Value(gps_time);
  return d;
}

void BKANTerminate::decode(const Dictionary& coded) {
  BKANBaseEvent::decode(coded);
  duration = codedDouble(coded, "self.duration");
  pageViews.clear();
  // Each entry is checked by itself: one that is not a pair of a text and an integer is skipped,
  // and the rest still load.
  auto it = coded.find("self.pageViews");
  if (it != coded.end())
    if (auto pages = it->second.get<foundation::Array>())
      for (const auto& page : *pages)
        if (auto pair = page.get<foundation::Array>(); pair && pair->size() == 2)
          if (auto name = (*pair)[0].get<std::string>())
            if (auto seconds = (*pair)[1].get<std::int64_t>()) pageViews.emplace_back(*name, *seconds);
  latitude = codedDouble(coded, "self.latitude");
  longitude = codedDouble(coded, "self.longitude");
  gps_time = codedInt(coded, "self.gps_time");
}

std::string BKANTerminate::logText() const {
  std::string text = "session: session_id=" + orNull(session_id) + ", duration=" + formatF(duration);
  // Shows the pages in the same nested pairs as encode. The coordinates and their time are left
  // out of the line.
  if (!pageViews.empty()) {
    foundation::Array pages;
    for (const auto& [name, seconds] : pageViews) pages.emplace_back(foundation::Array{Value(name), Value(seconds)});
    text += ",pageViews=" + foundation::describe(Value(std::move(pages)));
  }
  return text;
}

}  // namespace brimvale::analytics
