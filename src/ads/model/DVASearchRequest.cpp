/*
 * Turns search-ad options into the form in which they are stored or sent, and reads stored ones
 * back. For DVASearchRequest, searchParameters writes colours, words and numbers as texts,
 * persistentParameters nests them under "search", and initWithParameters reverses this with the
 * matching helpers, so a key or format changed on one side must change on the other.
 * DVADynamicHeightSearchRequest instead gathers options in one dictionary through its setters. Its
 * address method picks the host, then appends the fragment built from that dictionary, the runtime
 * parameters and a few fixed pairs.
 */
#include "ads/model/DVASearchRequest.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ads/core/DVACategories.h"
#include "foundation/Lookup.h"

namespace brimvale::ads {

using foundation::Dictionary;
using foundation::Value;

namespace {

// The position of a word is its BorderType value, and likewise for CallButtonColor below, so the
// words must stay in enum order. Index 0 doubles as the fallback in both directions.
constexpr const char* kBorderTypeWords[] = {"none", "dashed", "dotted", "solid"};
constexpr const char* kCallButtonWords[] = {"light", "medium", "dark"};

template <std::size_t N>
std::string wordFor(const char* const (&words)[N], std::uint64_t value) {
  // An out-of-range value is sent as the default, never read past the table.
  return words[value < N ? value : 0];
}

// Inverse of wordFor. The match is exact and case-sensitive: "dotted" gives 2, while "Dotted" or
// an unknown word gives 0.
template <std::size_t N>
std::uint64_t valueFor(const char* const (&words)[N], const std::string& word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (word == words[i]) return i;
  }
  return 0;
}

// Truncates, then clamps to 0..255, so 0.5 gives 127 (127.5 cut), 1.2 gives 255 and -0.1 gives 0.
int component(double value) {
  int c = static_cast<int>(value * 255);
  return c < 0 ? 0 : c > 255 ? 255
                             : c;
}

// Reads back a number that searchParameters wrote as decimal text, and also accepts a plain
// integer. A negative integer becomes 0, and text that doesn't start with a number also gives 0. A
// missing value or another type gives nothing, which leaves the default to the caller.
std::optional<std::uint64_t> unsignedFrom(const Value* value) {
  if (!value) return std::nullopt;
  if (auto* i = value->get<std::int64_t>()) return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  if (auto* s = value->get<std::string>()) return std::strtoull(s->c_str(), nullptr, 10);
  return std::nullopt;
}

// Numbers in the fragment: integers and booleans as plain decimals, others without trailing zeros.
std::optional<std::string> fragmentText(const Value& value, bool escape) {
  // Only text is ever escaped; the flag makes no difference to numbers and booleans.
  if (auto* s = value.get<std::string>()) return escape ? dva_stringByEscapingAsURLParameter(*s) : *s;
  if (auto* i = value.get<std::int64_t>()) return std::to_string(*i);
  if (auto* d = value.get<double>()) return DVAStringFromDouble(*d);
  if (auto* b = value.get<bool>()) return std::string(*b ? "1" : "0");
  return std::nullopt;
}

// Accepts the same four types that fragmentText can write, so every option stored through this
// check has a text form.
bool isTextOrNumber(const Value& value) {
  return value.is<std::string>() || value.is<std::int64_t>() || value.is<double>() || value.is<bool>();
}

}  // namespace

// ---- colours ----

std::string DVASearchColorText(const DVASearchColor& color) {
  int r = 0, g = 0, b = 0;
  switch (color.space) {
    case DVASearchColor::Space::Grey:
      r = g = b = component(color.white);
      break;
    case DVASearchColor::Space::RGB:
      r = component(color.rgb.red);
      g = component(color.rgb.green);
      b = component(color.rgb.blue);
      break;
    case DVASearchColor::Space::Other:
      break;
  }
  char text[8];
  // Seven characters and the terminator fill the buffer exactly. This relies on component keeping
  // each value within two hexadecimal digits.
  std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
  return text;
}

std::optional<DVASearchColor> DVASearchColorFromText(const std::string& text) {
  std::size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
  unsigned long value = 0;
  std::size_t digits = 0;
  // Like a hexadecimal scan: as many digits as there are, the rest ignored.
  for (std::size_t i = start; i < text.size(); ++i, ++digits) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                                                  : -1;
    if (d < 0) break;
    // The mask keeps the last eight digits read, and the top byte is then ignored below. "#ff8000"
    // gives red 1, green 128/255 and blue 0; short forms are not expanded, so "#fff" is 0x000fff:
    // red 0, green 15/255, blue 1.
    value = ((value << 4) | static_cast<unsigned long>(d)) & 0xFFFFFFFFul;
  }
  if (digits == 0) return std::nullopt;
  return DVASearchColor::fromRGB(((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0);
}

// ---- DVASearchRequest ----

void DVASearchRequest::setBackgroundSolid(std::optional<DVASearchColor> color) {
  // Passing no colour clears both kinds of background.
  backgroundColor = color;
  gradientFrom.reset();
  gradientTo.reset();
}

void DVASearchRequest::setBackgroundGradientFromToColor(std::optional<DVASearchColor> from,
                                                        std::optional<DVASearchColor> to) {
  // With either end missing the call changes nothing, so an earlier solid colour or gradient
  // stays.
  if (!from || !to) return;
  backgroundColor.reset();
  gradientFrom = from;
  gradientTo = to;
}

Dictionary DVASearchRequest::searchParameters() const {
  Dictionary search;
  // An unset option leaves its key out altogether, which initWithParameters reads back as unset.
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) search[key] = *value;
  };
  auto colour = [&](const char* key, const std::optional<DVASearchColor>& value) {
    if (value) search[key] = DVASearchColorText(*value);
  };
  text("q", query);
  colour("bgcolor", backgroundColor);
  colour("gradientfrom", gradientFrom);
  colour("gradientto", gradientTo);
  colour("hcolor", headerColor);
  colour("dcolor", descriptionTextColor);
  colour("acolor", anchorTextColor);
  text("font", fontFamily);
  // Numbers and enum words are written even at their defaults, and as text like the rest of the
  // dictionary.
  search["headersize"] = std::to_string(headerTextSize);
  colour("bcolor", borderColor);
  search["btype"] = wordFor(kBorderTypeWords, borderType);
  search["bthick"] = std::to_string(borderThickness);
  text("channel", customChannels);
  search["callbuttoncolor"] = wordFor(kCallButtonWords, callButtonColor);
  return search;
}

Dictionary DVASearchRequest::persistentParameters() {
  Dictionary p = DVARequest::persistentParameters();
  // Nesting keeps short keys such as "q" and "font" apart from the superclass's own keys.
  p["search"] = searchParameters();
  return p;
}

std::unique_ptr<DVASearchRequest> DVASearchRequest::initWithParameters(const Dictionary& parameters) {
  auto request = std::make_unique<DVASearchRequest>();
  request->readParameters(parameters);
  const Dictionary* search = dva_objectForKeyIfIsKindOf<Dictionary>(parameters, "search");
  // Without a "search" dictionary the result still carries the plain request fields, with the
  // search options at their defaults.
  if (!search) return request;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (auto* s = foundation::lookupAs<std::string>(*search, key)) return *s;
    return std::nullopt;
  };
  // A text with no leading hexadecimal digits leaves the colour unset, just as a missing key does.
  auto colour = [&](const char* key) -> std::optional<DVASearchColor> {
    auto t = text(key);
    return t ? DVASearchColorFromText(*t) : std::nullopt;
  };
  request->query = text("q");
  request->backgroundColor = colour("bgcolor");
  request->gradientFrom = colour("gradientfrom");
  request->gradientTo = colour("gradientto");
  request->headerColor = colour("hcolor");
  request->descriptionTextColor = colour("dcolor");
  request->anchorTextColor = colour("acolor");
  request->fontFamily = text("font");
  request->headerTextSize = unsignedFrom(foundation::lookup(*search, "headersize")).value_or(0);
  request->borderColor = colour("bcolor");
  if (auto word = text("btype")) request->borderType = valueFor(kBorderTypeWords, *word);
  request->borderThickness = unsignedFrom(foundation::lookup(*search, "bthick")).value_or(0);
  request->customChannels = text("channel");
  if (auto word = text("callbuttoncolor")) request->callButtonColor = valueFor(kCallButtonWords, *word);
  return request;
}

// ---- DVADynamicHeightSearchRequest ----

std::unique_ptr<DVARequest> DVADynamicHeightSearchRequest::copy() const {
  auto copy = std::make_unique<DVADynamicHeightSearchRequest>(*this);
  // The copy constructor has also copied the base fields; assigning a default DVARequest to the
  // base part resets those and leaves this class's options intact.
  static_cast<DVARequest&>(*copy) = DVARequest();
  return copy;
}

void DVADynamicHeightSearchRequest::setAdvancedOptionValueForKey(const Value& value, const std::string& key) {
  // A rejected value leaves whatever was stored under the key before.
  if (!isTextOrNumber(value)) return;
  requestParameters_[key] = value;
}

void DVADynamicHeightSearchRequest::setAdTestEnabled(bool v) {
  adTestEnabled_ = v;
  // Passes a word, unlike the other switches, which go through setFlag and are stored as 1 or 0.
  setAdvancedOptionValueForKey(Value(v ? "on" : "off"), "adTest");
}

void DVADynamicHeightSearchRequest::setText(std::optional<std::string>& field, std::optional<std::string> value,
                                            const char* key) {
  // The field must be assigned first, because the next line moves the text out of the value.
  field = value;
  if (value) setAdvancedOptionValueForKey(Value(std::move(*value)), key);
}

std::string DVADynamicHeightSearchRequest::dynamicHeightAdURLFragmentsWithAdUnitID(const std::string& adUnitID) const {
  // Keys are escaped before sorting, so the order is that of the text actually sent.
  std::map<std::string, std::string> pairs;
  for (const auto& [key, value] : requestParameters_) {
    // This option only selects the host, in dynamicHeightSearchRequestURLWithAdUnitID.
    if (key == kCustomDomainKey) continue;
    if (auto text = fragmentText(value, /*escape=*/true)) pairs[dva_stringByEscapingAsURLParameter(key)] = *text;
  }
  // Runtime parameters come second, so they replace options with the same key. Their keys and
  // texts go in exactly as given, without escaping.
  if (auto runtime = DVARequestRuntimeParameter()) {
    for (const auto& [key, value] : *runtime) {
      if (auto text = fragmentText(value, /*escape=*/false)) pairs[key] = *text;
    }
  }
  // Set last, so neither options nor runtime parameters can override these three pairs.
  pairs["pubId"] = dva_stringByEscapingAsURLParameter(adUnitID);
  pairs["SDKVersion"] = DVARequest::sdkVersion();
  pairs["OSType"] = "iOS";
  std::string fragment;
  // The map iterates in byte order, upper case before lower: with number 3 and query "shoes" the
  // keys run OSType, SDKVersion, number, pubId, query.
  for (const auto& [key, value] : pairs) {
    if (!fragment.empty()) fragment += '&';
    fragment += key + "=" + value;
  }
  return fragment;
}

std::optional<std::string> DVADynamicHeightSearchRequest::dynamicHeightSearchRequestURLWithAdUnitID(
    const std::string& adUnitID) const {
  std::string base;
  auto custom = requestParameters_.find(kCustomDomainKey);
  // A custom domain stored as a number gives a null pointer here and falls back to the ad server,
  // as an empty text does.
  const std::string* domain = custom == requestParameters_.end() ? nullptr : custom->second.get<std::string>();
  if (domain && !domain->empty()) {
    base = "https://" + *domain;
  } else {
    // The slash is stripped because the return line adds its own before the path.
    base = dva_stripTrailingSlash(DVAAdServerBaseURL());
  }
  if (base.empty()) return std::nullopt;
  return base + "/" + kSearchPagePath + "#" + dynamicHeightAdURLFragmentsWithAdUnitID(adUnitID);
}

}  // namespace brimvale::ads
