/*
 * Turns an ad request into the flat dictionary that is both sent and stored, and turns such a
 * dictionary back into a request. persistentParameters() mixes the request's own fields with
 * current device and network values, and readParameters() takes back just the request's fields, so
 * a key name or value format changed in one must be changed in the other. parameters() adds a pair
 * from a process-wide builder, which is kept behind a mutex and run on the main thread. Building
 * the dictionary can change the request, because use-once extras leave it on the first read.
 */
#include "ads/model/DVARequest.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVANetwork.h"
#include "ads/model/DVASearchRequest.h"
#include "dispatch/Dispatch.h"
#include "foundation/Text.h"

namespace brimvale::ads {

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// Relies on each string converting to a Value, through the Array's range constructor.
Array toArray(const std::vector<std::string>& strings) { return Array(strings.begin(), strings.end()); }

// Keeps "no list" apart from "empty list": a null or non-array value gives nullopt, an array
// without texts gives an empty vector. Elements of other types are dropped and the order is kept,
// so ["a", 3, "b"] gives "a", "b".
std::optional<std::vector<std::string>> stringsFrom(const Value* value) {
  auto* array = value ? value->get<Array>() : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *array) {
    if (auto* s = e.get<std::string>()) out.push_back(*s);
  }
  return out;
}

// Null for a missing key, which stringsFrom() accepts, so the two can be chained without a check.
// The pointer refers into `d` and lasts no longer than that entry.
const Value* find(const Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Takes a calendar month from 1 to 12 and a full year, while std::tm counts months from 0 and
// years from 1900. The -1 in tm_isdst lets mktime work out whether daylight saving applies on that
// day; a fixed value could shift the result by an hour. nullopt when mktime reports failure.
std::optional<foundation::Date> localMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// "yyyyMMdd" read strictly: eight digits of a real calendar day.
std::optional<foundation::Date> dateFromBirthdayString(const std::string& text) {
  // With eight digits guaranteed, none of the std::stoi calls below can throw or overflow.
  // "19840705" splits into 1984, 7 and 5.
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(4, 2)), day = std::stoi(text.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  auto date = localMidnight(year, month, day);
  if (!date) return std::nullopt;
  // mktime carries surplus days into the next month instead of failing, so the date is turned back
  // into calendar fields and compared. "20230231" becomes 3 March, and 3 is not 31. Comparing the
  // day is enough: with the month and day ranges checked above, an overflow is at most three days
  // and lands on day 1, 2 or 3.
  std::time_t t = std::chrono::system_clock::to_time_t(*date);
  std::tm check{};
  localtime_r(&t, &check);
  if (check.tm_mday != day) return std::nullopt;  // 31 February and the like
  return date;
}

// One installed primer and builder pair. The once flag belongs to the pair rather than to the
// process, so a newly installed pair is primed again before its first answer.
struct RuntimeBuilder {
  DVARuntimeParameterPrimer primer;
  DVARuntimeParameterBuilder builder;
  dispatch::OnceFlag primed;
};

// Guards the pointer returned by runtimeBuilder(), not the calls made through it. As a
// function-local static it is created on first use, whatever the order in which other statics are
// initialised.
std::mutex& builderMutex() {
  static std::mutex m;
  return m;
}

// Null until a pair is installed. Read or assign it only while holding builderMutex().
std::shared_ptr<RuntimeBuilder>& runtimeBuilder() {
  static std::shared_ptr<RuntimeBuilder> builder;
  return builder;
}

}  // namespace

// ---- run-time parameter ----

void DVASetRuntimeParameterBuilder(DVARuntimeParameterPrimer primer, DVARuntimeParameterBuilder builder) {
  // The pair is filled in before it is published under the lock, so a reader sees either the old
  // pair or the complete new one. A call still running on the old pair holds its own reference and
  // finishes with it.
  auto state = std::make_shared<RuntimeBuilder>();
  state->primer = std::move(primer);
  state->builder = std::move(builder);
  std::lock_guard lock(builderMutex());
  runtimeBuilder() = std::move(state);
}

std::optional<Dictionary> DVARequestRuntimeParameter() {
  std::shared_ptr<RuntimeBuilder> state;
  {
    // The lock covers just the copy of the pointer. The primer and builder run unlocked, so they
    // may install another pair without deadlocking on this mutex, and the copy keeps their state
    // alive meanwhile.
    std::lock_guard lock(builderMutex());
    state = runtimeBuilder();
  }
  // Checked before priming, so a pair without a builder never has its primer run.
  if (!state || !state->builder) return std::nullopt;
  // Several threads may ask at once: the builder is primed exactly once, before any answer.
  dispatch::once(state->primed, [&] {
    if (state->primer) state->primer(DVARequest::sdkVersion());
  });
  std::string text;
  if (!state->builder(text)) return std::nullopt;
  // Exactly one "=" is accepted, with text on both sides. "k=v" gives {"k": "v"}, while "kv",
  // "k=v=w", "=v" and "k=" give nothing; a value that itself contains "=" is therefore refused.
  auto eq = text.find('=');
  if (eq == std::string::npos || text.find('=', eq + 1) != std::string::npos) return std::nullopt;
  auto key = text.substr(0, eq), value = text.substr(eq + 1);
  if (key.empty() || value.empty()) return std::nullopt;
  return Dictionary{{key, value}};
}

// ---- versions ----

const std::string& DVARequest::sdkVersion() {
  // A function-local static, so the returned reference stays valid for later callers and the
  // string is built once.
  static const std::string version = kDVASDKVersion;
  return version;
}

std::string DVARequest::sdkVersionIdentifiers() { return "-b2"; }
std::string DVARequest::sdkVersionMetadata() { return "+v3136a8ra08917za4445481vezezo7v8935u0za9"; }

const std::string& DVARequest::extendedSDKVersionNumber() {
  // The parts are joined without separators because the identifiers and metadata bring their own
  // "-" and "+".
  static const std::string version = sdkVersion() + sdkVersionIdentifiers() + sdkVersionMetadata();
  return version;
}

std::int64_t DVARequest::requestTypeFromString(const std::string& text) {
  if (text == "daraz") return 2;
  if (text == "vsv") return 3;
  if (text == "zuzadod") return 1;
  return 0;
}

// ---- request ----

DVARequest::DVARequest() {
  // Runs the class-wide set-up at the first default construction, including that of a derived
  // request. The copy constructor does not pass through here, but a copy needs an existing
  // request, which already has.
  static dispatch::OnceFlag once;
  dispatch::once(once, [] { DVAApplication::initializeRequestClass(); });
}

void DVARequest::setBirthdayWithMonthDayYear(int month, int day, int year) {
  // The result is assigned as it is, so a date mktime cannot represent clears a birthday set
  // earlier.
  birthday_ = localMidnight(year, month, day);
}

void DVARequest::setLocationWithLatitudeLongitudeAccuracy(double latitude, double longitude, double accuracy) {
  location_ = DVALocation::initWithLatitudeLongitudeAccuracy(latitude, longitude, accuracy);
}

void DVARequest::setLocationWithDescription(const std::string& description) {
  location_ = DVALocation::initWithLocationDescription(description);
}

void DVARequest::registerAdNetworkExtras(std::shared_ptr<DVAAdNetworkExtras> extras) {
  if (!extras) {
    DVALogger::sharedInstance().logPublicMessage("Must specify extras for registerAdNetworkExtras:.");
    return;
  }
  // The class name is the map key, which limits a request to one extras object per class.
  // std::move is just a cast here; the pointer is emptied by the assignment, after
  // extrasClassName() has been called.
  networkExtrasMap_[extras->extrasClassName()] = std::move(extras);
}

std::shared_ptr<DVAAdNetworkExtras> DVARequest::adNetworkExtrasFor(const std::string& className) const {
  auto it = networkExtrasMap_.find(className);
  return it == networkExtrasMap_.end() ? nullptr : it->second;
}

void DVARequest::removeAdNetworkExtrasFor(const std::string& className) { networkExtrasMap_.erase(className); }

// Reading is a one-time event for use-once extras: a second call on the same request finds no
// DVAExtras and returns nullopt. Code that merely wants to look at them must go through
// adNetworkExtrasFor().
std::optional<Dictionary> DVARequest::networkExtrasAdditionalParameters() {
  auto extras = std::dynamic_pointer_cast<DVAExtras>(adNetworkExtrasFor(DVAExtras::kClassName));
  if (!extras) return std::nullopt;
  // A copy, so the values can still be returned after the extras have left the map. Keys starting
  // with "_" are not filtered out, "_useOnce" included.
  Dictionary parameters = extras->additionalParameters();
  if (auto* once = find(parameters, "_useOnce")) {
    // The flag counts as a true bool or a non-zero integer. A value of another type, such as the
    // text "1", leaves the extras registered.
    bool useOnce = false;
    if (auto* b = once->get<bool>()) useOnce = *b;
    if (auto* i = once->get<std::int64_t>()) useOnce = *i != 0;
    if (useOnce) removeAdNetworkExtrasFor(DVAExtras::kClassName);
  }
  return parameters;
}

// A request without extras is cacheable. For DVAExtras the mere presence of "_ad" decides,
// whatever its value.
bool DVARequest::cacheable() const {
  for (const auto& [name, extras] : networkExtrasMap_) {
    auto own = std::dynamic_pointer_cast<DVAExtras>(extras);
    if (!own) return false;
    if (own->additionalParameters().count("_ad")) return false;
  }
  return true;
}

// Values other than 1 and 2 give no text, which keeps "cust_gender" out of the dictionary.
std::optional<std::string> DVARequest::genderString() const {
  if (gender_ == 1) return std::string("1");
  if (gender_ == 2) return std::string("2");
  return std::nullopt;
}

// Uses local time to mirror localMidnight(): 5 July 1984 gives "19840705", and
// dateFromBirthdayString() reads that back as the same day in the same time zone. The widths in
// the format are minimums, and the buffer has room even for three ints of full length.
std::optional<std::string> DVARequest::birthdayString() const {
  if (!birthday_) return std::nullopt;
  std::time_t t = std::chrono::system_clock::to_time_t(*birthday_);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(buf);
}

std::optional<std::string> DVARequest::contentURLString() const {
  if (!contentURL_) return std::nullopt;
  auto trimmed = foundation::text::trimWhitespace(*contentURL_);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The simulator is matched by the fixed kDVASimulatorID instead of a device identifier. An empty
// identifier is refused before the search, so an empty entry in the test device list cannot match.
bool DVARequest::isATestDevice() const {
  auto& device = DVADevice::sharedInstance();
  std::string identifier = device.isSimulator() ? std::string(kDVASimulatorID) : device.deviceIdentifier();
  if (identifier.empty()) return false;
  for (const auto& d : testDevices_) {
    if (d == identifier) return true;
  }
  return false;
}

Dictionary DVARequest::persistentParameters() {
  Dictionary p;
  auto& device = DVADevice::sharedInstance();
  // Device values go in first, so a key set further down replaces a device value of the same name.
  for (auto& [key, value] : device.parameters()) p[key] = value;

  p["js"] = sdkVersion();
  auto& network = DVANetwork::sharedInstance();
  if (auto net = network.networkTypeString()) p["net"] = *net;
  if (auto last = network.lastKnownNetworkTypeString()) p["net_last"] = *last;
  if (device.isSimulator()) p["simulator"] = "1";
  if (isATestDevice()) p["adtest"] = "on";
  // This step can change the request: use-once extras appear in this dictionary and are missing
  // from the next one built from the same object. They are stored with their "_useOnce" key, so a
  // request rebuilt from the dictionary has them for one read again.
  if (auto extras = networkExtrasAdditionalParameters()) p["extras"] = *extras;
  if (auto g = genderString()) p["cust_gender"] = *g;
  if (auto b = birthdayString()) p["cust_age"] = *b;
  if (keywords_) p["kw"] = toArray(*keywords_);
  // Three states are kept apart: "1" and "0" for an explicit choice, and no key when the choice
  // was never made.
  if (childDirectedTreatment_) p["tag_for_child_directed_treatment"] = *childDirectedTreatment_ ? "1" : "0";
  if (auto url = contentURLString()) p["url"] = *url;
  if (requestAgent_) p["request_agent"] = *requestAgent_;
  if (location_) {
    if (auto uloc = location_->dictionaryRepresentation()) p["uloc"] = *uloc;
  }
  if (auto adapters = DVAApplication::sharedInstance().availableAdapterNames()) p["adapters"] = toArray(*adapters);

  if (formatParameters_) {
    // Collects the format names in list order; elements that are not dictionaries are skipped.
    // Entries with the text "3" and the number 1 are joined further down as "3,1".
    std::vector<std::string> formats;
    for (const auto& element : *formatParameters_) {
      auto* entry = element.get<Dictionary>();
      if (!entry) continue;
      // Native formats name themselves by number; a text is taken as it is.
      if (auto* format = dva_objectForKeyIfIsKindOf<std::string>(*entry, "format")) formats.push_back(*format);
      if (auto* number = dva_objectForKeyIfIsKindOf<std::int64_t>(*entry, "format")) formats.push_back(std::to_string(*number));
      if (auto ids = stringsFrom(find(*entry, "custom_template_ids")); ids && !ids->empty()) {
        std::string joined;
        for (const auto& id : *ids) joined += (joined.empty() ? "" : ",") + id;
        p["native_custom_templates"] = joined;
      }
    }
    std::string joined;
    for (const auto& f : formats) joined += (joined.empty() ? "" : ",") + f;
    // The format list and its version are sent together or not at all: there must be at least one
    // format and a non-zero response type. readParameters() takes the response type back from
    // "native_version".
    if (!joined.empty() && responseType_ != 0) {
      p["native_templates"] = joined;
      p["native_version"] = responseType_;
    }
  }

  if (customTargeting_ && !customTargeting_->empty()) p["custom_targeting"] = *customTargeting_;

  // Holds what the flat keys cannot give back: the class to rebuild, the test devices, which
  // otherwise show up just as "adtest", and the unjoined format entries. className() is virtual,
  // so a derived request calling this base method still stores its own class name.
  Dictionary properties{{"class", className()}};
  if (!testDevices_.empty()) properties["testDevices"] = toArray(testDevices_);
  if (formatParameters_) properties["formatParameters"] = *formatParameters_;
  if (privateMediationExtras_) properties["privateMediationExtras"] = *privateMediationExtras_;
  p["_request_object_properties"] = properties;
  return p;
}

Dictionary DVARequest::parameters() {
  Dictionary p = persistentParameters();
  std::optional<Dictionary> runtime;
  // The builder runs on the main thread. A caller already there must call it directly, since
  // waiting for the main queue from the main thread would never end. Other callers block until the
  // main thread gets to the block, so they must not hold a lock that the main thread may be
  // waiting for. The wait is also what makes capturing the local by reference valid.
  if (dispatch::isMainThread()) {
    runtime = DVARequestRuntimeParameter();
  } else {
    dispatch::main().sync([&] { runtime = DVARequestRuntimeParameter(); });
  }
  if (runtime) {
    // Merged last, so the run-time pair wins over a stored key of the same name.
    for (auto& [key, value] : *runtime) p[key] = value;
  }
  return p;
}

// A missing or non-text class name stays empty and falls through to a plain DVARequest. The search
// request is handed to its own factory, and the "VURRequest" fields are filled here because
// readParameters() is not virtual and knows the base fields alone.
std::unique_ptr<DVARequest> DVARequest::initWithParameters(const Dictionary& parameters) {
  std::string className;
  if (auto* props = dva_objectForKeyIfIsKindOf<Dictionary>(parameters, "_request_object_properties")) {
    if (auto* c = dva_objectForKeyIfIsKindOf<std::string>(*props, "class")) className = *c;
  }
  std::unique_ptr<DVARequest> request;
  if (className == DVASearchRequest::kClassName) return DVASearchRequest::initWithParameters(parameters);
  if (className == VURRequest::kClassName) {
    auto vur = std::make_unique<VURRequest>();
    if (auto* ppid = dva_objectForKeyIfIsKindOf<std::string>(parameters, "ppid")) vur->publisherProvidedID_ = *ppid;
    vur->categoryExclusions_ = stringsFrom(find(parameters, "category_exclusions"));
    request = std::move(vur);
  } else {
    request = std::make_unique<DVARequest>();
  }
  request->readParameters(parameters);
  return request;
}

// Meant for a freshly made request: most fields are set just when their key is present with the
// expected type, so on a request already in use old values would remain. Keys that describe the
// device or network, such as "net" and "adtest", are ignored because persistentParameters() works
// them out anew.
void DVARequest::readParameters(const Dictionary& p) {
  if (auto* props = dva_objectForKeyIfIsKindOf<Dictionary>(p, "_request_object_properties")) {
    if (auto devices = stringsFrom(find(*props, "testDevices"))) testDevices_ = *devices;
    if (auto* formats = dva_objectForKeyIfIsKindOf<Array>(*props, "formatParameters")) formatParameters_ = *formats;
    if (auto* extras = dva_objectForKeyIfIsKindOf<Dictionary>(*props, "privateMediationExtras"))
      privateMediationExtras_ = *extras;
  }
  if (auto* g = dva_objectForKeyIfIsKindOf<std::string>(p, "cust_gender")) gender_ = *g == "1" ? 1 : *g == "2" ? 2
                                                                                                               : 0;
  if (auto* age = dva_objectForKeyIfIsKindOf<std::string>(p, "cust_age")) birthday_ = dateFromBirthdayString(*age);
  if (auto* uloc = dva_objectForKeyIfIsKindOf<Dictionary>(p, "uloc")) location_ = DVALocation::initWithDictionary(*uloc);
  keywords_ = stringsFrom(find(p, "kw"));
  if (auto* url = dva_objectForKeyIfIsKindOf<std::string>(p, "url")) contentURL_ = *url;
  if (auto* agent = dva_objectForKeyIfIsKindOf<std::string>(p, "request_agent")) requestAgent_ = *agent;
  if (auto* targeting = dva_objectForKeyIfIsKindOf<Dictionary>(p, "custom_targeting")) customTargeting_ = *targeting;
  if (auto* version = dva_objectForKeyIfIsKindOf<std::int64_t>(p, "native_version")) responseType_ = *version;
  // persistentParameters() writes a text, but a bool or an integer is accepted too. A text other
  // than "1" means false, not unset; a value of any other type leaves the field unset.
  if (auto* tag = find(p, "tag_for_child_directed_treatment")) {
    if (auto* s = tag->get<std::string>()) childDirectedTreatment_ = *s == "1";
    if (auto* b = tag->get<bool>()) childDirectedTreatment_ = *b;
    if (auto* i = tag->get<std::int64_t>()) childDirectedTreatment_ = *i != 0;
  }
  if (auto* extras = dva_objectForKeyIfIsKindOf<Dictionary>(p, "extras")) {
    registerAdNetworkExtras(std::make_shared<DVAExtras>(*extras));
  }
}

// Reads the extras through adNetworkExtrasFor(), so describing a request does not use up its
// use-once extras.
std::string DVARequest::description() const {
  std::ostringstream out;
  out << "<" << className() << " " << static_cast<const void*>(this) << ": ";
  if (gender_ == 1) out << "\ngender:Male";
  if (gender_ == 2) out << "\ngender:Female";
  if (birthday_) out << "\nbirthday:" << foundation::describe(Value(*birthday_));
  if (location_) out << "\nlocation:" << location_->locationDescription();
  if (keywords_) out << "\nkeywords:" << foundation::describe(Value(toArray(*keywords_)));
  if (auto extras = std::dynamic_pointer_cast<DVAExtras>(adNetworkExtrasFor(DVAExtras::kClassName)))
    out << "\nadditionalParameters:" << foundation::describe(Value(extras->additionalParameters()));
  out << ">";
  return out.str();
}

// ---- VURRequest ----

Dictionary VURRequest::persistentParameters() {
  // The base dictionary comes first and the two extra keys are added to it. An identifier of
  // nothing but whitespace and an empty exclusion list are left out, so a request rebuilt from the
  // dictionary has neither set.
  Dictionary p = DVARequest::persistentParameters();
  if (publisherProvidedID_) {
    auto trimmed = foundation::text::trimWhitespace(*publisherProvidedID_);
    if (!trimmed.empty()) p["ppid"] = trimmed;
  }
  if (categoryExclusions_ && !categoryExclusions_->empty()) p["category_exclusions"] = toArray(*categoryExclusions_);
  return p;
}

}  // namespace brimvale::ads
