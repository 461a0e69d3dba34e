/*
 * Reads an ad out of the dictionary the core page sends and writes it back under the same keys.
 * JSON text is first decoded under size and depth limits; the dictionary then goes to the
 * constructor, which takes one key at a time and leaves a member's default where the key is
 * missing or of the wrong kind. Tracking URLs, whether from the constructor or added later, pass
 * one URL check and end in sets. Response headers are converted separately.
 */
#include "ads/model/DVAAd.h"

#include "ads/core/DVAAdPageOrigin.h"
#include "ads/core/DVAApplication.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVAOrientation.h"
#include "ads/model/DVABoundedJSON.h"
#include "ads/model/DVARequest.h"
#include "foundation/Url.h"

namespace brimvale::ads {

namespace {

using foundation::Array;
using foundation::Dictionary;

// Takes a pointer so that a dictionary lookup can be passed straight in, null included. The parse
// is only a test: the text is returned as it came.
std::optional<std::string> urlFromString(const std::string* text) {
  if (!text || text->empty() || !foundation::Url::parseReference(*text)) return std::nullopt;
  return *text;
}

std::vector<std::string> stringsOf(const Dictionary& d, const std::string& key) {
  std::vector<std::string> out;
  auto* array = dva_objectForKeyIfIsKindOf<Array>(d, key);
  if (!array) return out;
  for (const auto& element : *array) {
    // The limit counts accepted URLs, so non-text and unparsable elements use none of it: with 10
    // bad entries at the head of 300, entries 11 to 266 are kept. Repeats do count, as they are
    // merged only later in the set.
    if (out.size() >= kDVAAdMaxTrackingURLs) break;
    if (auto url = urlFromString(element.get<std::string>())) out.push_back(*url);
  }
  return out;
}

// Checks the texts itself because the public adders come here directly with unchecked input. The
// 256 limit is not applied on this path.
void addURLs(std::set<std::string>& set, const std::vector<std::string>& urls) {
  for (const auto& text : urls) {
    if (auto url = urlFromString(&text)) set.insert(*url);
  }
}

}  // namespace

std::optional<foundation::Dictionary> DVAAdDictionaryFromJSONString(const std::string& text) {
  auto value = DVADecodeBoundedJSON(text, kDVAAdDictionaryMaxBytes, kDVAAdDictionaryMaxDepth);
  if (!value) return std::nullopt;
  if (auto* d = value->get<Dictionary>()) return std::move(*d);
  return std::nullopt;
}

DVAAd::DVAAd()
    : statistics_(std::make_shared<DVAStatisticDictionary>(
          std::weak_ptr<DVAStatisticDictionaryDelegate>(DVAApplication::sharedPointer()))) {}

DVAAd::DVAAd(const Dictionary& d) : DVAAd() {
  auto* html = dva_objectForKeyIfIsKindOf<std::string>(d, "ad_html");
  auto baseURL = urlFromString(dva_objectForKeyIfIsKindOf<std::string>(d, "ad_base_url"));
  // A base URL that may not be a creative's origin is no usable base URL.
  if (baseURL && html && !html->empty()) {
    // Resetting a refused URL makes the next test fail, so the ad falls back to "ad_url" and the
    // inline HTML is dropped too.
    if (auto why = DVAAdPageBaseURLRefusal(*baseURL)) {
      DVALogger::sharedInstance().logPublicMessage("Refused the ad's base URL \"" + *baseURL + "\": " + *why + ".");
      baseURL.reset();
    }
  }
  if (baseURL && html && !html->empty()) {
    adHTML_ = *html;
    adBaseURL_ = baseURL;
  } else {
    adURL_ = urlFromString(dva_objectForKeyIfIsKindOf<std::string>(d, "ad_url"));
  }
  // Runs once the inline HTML is settled, because that takes precedence. An "ad_url" read above
  // stays set beside the JSON text.
  if (auto* json = dva_objectForKeyIfIsKindOf<Dictionary>(d, "ad_json"); json && !adHTML_) {
    adHTML_ = dva_JSONStringPretty(*json, false);
  }

  // A missing or unreadable size gives 0 x 0, which becomes a custom size; "320x50" becomes
  // kDVAAdSizeBanner with flags 0.
  auto* sizeText = dva_objectForKeyIfIsKindOf<std::string>(d, "ad_size");
  size_ = DVAAdSizeFromCGSize(DVAAdSizeFromSizeString(sizeText ? *sizeText : std::string()));

  if (auto* orientation = dva_objectForKeyIfIsKindOf<std::string>(d, "orientation")) {
    if (auto mask = DVAOrientationMaskFromName(*orientation)) supportedOrientations_ = mask;
  }

  // Only a number (or a Boolean) says whether the ad is ad-network JavaScript.
  if (auto* b = dva_objectForKeyIfIsKindOf<bool>(d, "ad_is_javascript")) hasAdNetworkJavaScript_ = *b;
  if (auto* i = dva_objectForKeyIfIsKindOf<std::int64_t>(d, "ad_is_javascript")) hasAdNetworkJavaScript_ = *i != 0;
  if (auto* r = dva_objectForKeyIfIsKindOf<double>(d, "ad_is_javascript")) hasAdNetworkJavaScript_ = *r != 0;
  // Must follow the flag's three reads: a passback URL is taken only for script ads.
  if (hasAdNetworkJavaScript_) {
    adNetworkPassbackURL_ = urlFromString(dva_objectForKeyIfIsKindOf<std::string>(d, "ad_passback_url"));
  }

  if (auto* dialog = dva_objectForKeyIfIsKindOf<std::string>(d, "debug_dialog")) debugDialog_ = *dialog;
  if (auto* rv = dva_objectForKeyIfIsKindOf<Dictionary>(d, "radivi_vazu")) radiviVazu_ = *rv;
  if (auto* swipe = dva_objectForKeyIfIsKindOf<Dictionary>(d, "swipe_to_viewcontroller"); swipe && !swipe->empty())
    swipe_ = *swipe;

  addClickURLsFromArray(stringsOf(d, "click_urls"));
  addImpressionURLsFromArray(stringsOf(d, "impression_urls"));
  addManualImpressionURLsFromArray(stringsOf(d, "manual_impression_urls"));

  if (auto* protection = dva_objectForKeyIfIsKindOf<Dictionary>(d, "auto_protection_configuration"))
    autoClickProtection_ = *protection;
}

foundation::Dictionary DVAAd::dictionaryRepresentation() const {
  Dictionary d;
  if (adHTML_) d["ad_html"] = *adHTML_;
  if (adBaseURL_) d["ad_base_url"] = *adBaseURL_;
  if (adURL_) d["ad_url"] = *adURL_;
  auto concrete = size_.size;
  // The adaptive and fluid constants (0 x 0) and the invalid size (-1 x -1) fail this test and
  // write no "ad_size".
  if (concrete.width > 0 && concrete.height > 0) {
    d["ad_size"] = std::to_string(static_cast<long>(concrete.width)) + "x" + std::to_string(static_cast<long>(concrete.height));
  }
  if (supportedOrientations_ == kDVAOrientationMaskPortrait) d["orientation"] = "portrait";
  if (supportedOrientations_ == kDVAOrientationMaskLandscape) d["orientation"] = "landscape";
  if (supportedOrientations_ == kDVAOrientationMaskAll) d["orientation"] = "any";
  if (hasAdNetworkJavaScript_) d["ad_is_javascript"] = true;
  if (adNetworkPassbackURL_) d["ad_passback_url"] = *adNetworkPassbackURL_;
  if (debugDialog_) d["debug_dialog"] = *debugDialog_;
  if (radiviVazu_) d["radivi_vazu"] = *radiviVazu_;
  if (swipe_) d["swipe_to_viewcontroller"] = *swipe_;
  if (autoClickProtection_) d["auto_protection_configuration"] = *autoClickProtection_;
  // The sets are ordered, so URLs come out sorted by text, not in order of arrival; an empty set
  // gets no key.
  auto list = [&d](const char* key, const std::set<std::string>& urls) {
    if (!urls.empty()) d[key] = Array(urls.begin(), urls.end());
  };
  list("click_urls", clickURLs_);
  list("impression_urls", impressionURLs_);
  list("manual_impression_urls", manualImpressionURLs_);
  return d;
}

void DVAAd::addClickURLsFromArray(const std::vector<std::string>& urls) { addURLs(clickURLs_, urls); }
void DVAAd::addImpressionURLsFromArray(const std::vector<std::string>& urls) { addURLs(impressionURLs_, urls); }
void DVAAd::addManualImpressionURLsFromArray(const std::vector<std::string>& urls) {
  addURLs(manualImpressionURLs_, urls);
}

// The ad keeps its own copy, so it does not depend on the caller's object staying alive; null
// clears it.
void DVAAd::setFilledRequest(const DVARequest* request) {
  filledRequest_ = request ? std::shared_ptr<const DVARequest>(request->copy()) : nullptr;
}

DVABannerAd::DVABannerAd(const Dictionary& d) : DVAAd(d) {
  // The rate may arrive as a whole or a real number, hence two lookups; with neither, the interval
  // stays 0.
  if (auto* i = dva_objectForKeyIfIsKindOf<std::int64_t>(d, "refresh_rate")) setReloadInterval(static_cast<double>(*i));
  if (auto* r = dva_objectForKeyIfIsKindOf<double>(d, "refresh_rate")) setReloadInterval(*r);
}

foundation::Dictionary DVAAdHeadersExtrasDictionary(const DVAHeaders& headers) {
  foundation::Dictionary out;
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

// A dictionary without text values gives an empty header set, which differs from nothing: nothing
// means that "_adHeaders" is absent or not a dictionary.
std::optional<DVAHeaders> DVAAdHeadersFromExtras(const foundation::Dictionary& extras) {
  auto it = extras.find("_adHeaders");
  if (it == extras.end()) return std::nullopt;
  auto* dictionary = it->second.get<foundation::Dictionary>();
  if (!dictionary) return std::nullopt;
  DVAHeaders headers;
  for (const auto& [name, value] : *dictionary) {
    if (auto* text = value.get<std::string>()) headers[name] = *text;
  }
  return headers;
}

}  // namespace brimvale::ads
