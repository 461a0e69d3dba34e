/*
 * Builds a custom template ad from a server dictionary, loads its images, answers lookups by asset
 * name and routes clicks on assets. Parsing sorts images into required and optional ones; these
 * become readable assets later, when the asset load passes them to setImageForKey, while text
 * assets are readable at once. A click with a publisher handler parks that handler under lock_
 * until the page's notification, observed through the slot's ad view, releases it or a time-out
 * drops it. So setSlot has to run before such a click can be answered. Template ids are compared
 * as text, so numbers are turned into text both when an ad is parsed and when a request is built.
 */
#include "ads/native/DVANativeCustomTemplateAd.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "ads/core/DVALog.h"
#include "ads/native/DVAAdLoader.h"
#include "ads/render/DVAAdView.h"
#include "dispatch/Dispatch.h"
#include "foundation/Text.h"

namespace brimvale::ads {

namespace {

// Tries the whole number first, so a 64-bit id is not rounded by passing through a double. Gives
// an empty text for other types, which is why callers ask isNumber first.
std::string textOfNumber(const foundation::Value& value) {
  if (const auto* whole = value.get<std::int64_t>()) return std::to_string(*whole);
  if (const auto* real = value.get<double>()) return DVAStringFromDouble(*real);
  return {};
}

bool isNumber(const foundation::Value& value) { return value.get<std::int64_t>() || value.get<double>(); }

// The parse must use up the whole text: "123" passes, but "123a" stops before the "a", so end
// falls short and the answer is false. A leading space or a number too large for a double fails
// too.
bool readsAsNumber(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The pointer leads into the dictionary, so it must not outlive it. A missing key, another type
// and an empty text all give null.
const std::string* nonEmptyString(const foundation::Dictionary& d, const char* key) {
  const auto* text = dva_objectForKeyIfIsKindOf<std::string>(d, key);
  return text && !text->empty() ? text : nullptr;
}

}  // namespace

std::shared_ptr<DVANativeCustomTemplateAd> DVANativeCustomTemplateAd::initWithDictionaryOptions(
    const foundation::Dictionary& adObject, const Options* options) {
  // The id is settled before the ad is made, so a bad one costs nothing. The text "42" and the
  // number 42 both end as "42".
  std::string templateID;
  auto it = adObject.find("custom_template_id");
  if (it == adObject.end()) return nullptr;
  if (const auto* text = it->second.get<std::string>()) {
    templateID = *text;
  } else if (isNumber(it->second)) {
    templateID = textOfNumber(it->second);
  } else {
    return nullptr;
  }
  auto ad = std::shared_ptr<DVANativeCustomTemplateAd>(new DVANativeCustomTemplateAd());
  ad->DVANativeAd::initWithDictionaryOptions(adObject);
  const auto* image = imageOptions(options);
  ad->disableImageLoading_ = image && image->disableImageLoading();
  ad->templateID_ = std::move(templateID);
  if (const auto* assets = dva_objectForKeyIfIsKindOf<foundation::Array>(adObject, "custom_assets")) {
    for (const auto& element : *assets) {
      const auto* asset = element.get<foundation::Dictionary>();
      // A malformed asset is skipped on its own; the rest of the ad is still used.
      if (!asset) continue;
      const auto* name = nonEmptyString(*asset, "name");
      const auto* type = nonEmptyString(*asset, "type");
      if (!name || !type) continue;
      if (*type == "string") {
        // A text asset without a value still becomes an available key, so it can be clicked while
        // stringForKey gives nothing. If a name comes twice, the later value wins, but a later
        // entry without a value leaves the earlier text in place.
        if (const auto* value = dva_objectForKeyIfIsKindOf<std::string>(*asset, "string_value")) {
          ad->stringAssets_[*name] = *value;
        }
        ad->availableAssetKeys_.insert(*name);
      } else if (*type == "image") {
        const auto* value = dva_objectForKeyIfIsKindOf<foundation::Dictionary>(*asset, "image_value");
        auto picture = value ? DVANativeAdImage::initWithDictionary(*value) : nullptr;
        // Unlike a text, an image does not become an available key here; that waits for
        // setImageForKey.
        if (!picture) continue;
        // Template images count against the same cap as the images of the other formats.
        const bool known = ad->requiredImages_.count(*name) || ad->optionalImages_.count(*name);
        // A name already held replaces its image and adds nothing to the count, so it skips the
        // cap check.
        if (!known && !DVAHasRoom("images of a native ad", ad->requiredImages_.size() + ad->optionalImages_.size(),
                                  kDVANativeAdMaximumImagesPerAd)) {
          // A required image left out leaves an ad that cannot be shown as its template says.
          if (picture->required() && !ad->requiredImageOverCap_) ad->requiredImageOverCap_ = *name;
          continue;
        }
        // A repeated name may change from optional to required or back. Erasing it from both maps
        // first keeps each name in one map, so the sum of the two sizes stays the number of
        // distinct images.
        ad->requiredImages_.erase(*name);
        ad->optionalImages_.erase(*name);
        (picture->required() ? ad->requiredImages_ : ad->optionalImages_)[*name] = picture;
      }
    }
  }
  return ad;
}

DVANativeCustomTemplateAd::~DVANativeCustomTemplateAd() {
  if (customClickObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(*customClickObserver_);
}

std::vector<std::string> DVANativeCustomTemplateAd::availableAssetKeys() const {
  // The set yields its keys in case-sensitive order, "Zoo" before "apple"; the sort turns that
  // into "apple", "Zoo". Being stable, it leaves keys that differ only in case, such as "Title"
  // and "title", in the set's order, so the result is the same on each call.
  std::vector<std::string> keys(availableAssetKeys_.begin(), availableAssetKeys_.end());
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return foundation::text::toLower(a) < foundation::text::toLower(b);
  });
  return keys;
}

// Null for an image that is still loading or failed, as well as for an unknown name.
std::shared_ptr<DVANativeAdImage> DVANativeCustomTemplateAd::imageForKey(const std::string& key) const {
  auto it = imageAssets_.find(key);
  return it == imageAssets_.end() ? nullptr : it->second;
}

std::optional<std::string> DVANativeCustomTemplateAd::stringForKey(const std::string& key) const {
  auto it = stringAssets_.find(key);
  return it == stringAssets_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string DVANativeCustomTemplateAd::description() const {
  // The fixed text takes 50 characters and a 64-bit pointer about 18, so the head fits in 96. The
  // keys, whose length is not bounded, are joined in a string outside the buffer.
  char head[96];
  std::snprintf(head, sizeof head, "<DVANativeCustomTemplateAd: %p, availableAssetKeys:[", static_cast<const void*>(this));
  std::string keys;
  for (const auto& key : availableAssetKeys()) keys += (keys.empty() ? "" : ", ") + key;
  return head + keys + "]>";
}

void DVANativeCustomTemplateAd::performClickOnAssetWithKeyCustomClickHandler(const std::string& key,
                                                                             ClickHandler handler) {
  if (!availableAssetKeys_.count(key)) {
    DVALogger::sharedInstance().logPublicMessage("Asset is unavailable. Cannot perform click on \"" + key + "\".");
    return;
  }
  // This path neither reads nor sets the pending handler, so it goes through even while a click
  // with a handler is waiting.
  if (!handler) {
    // The publisher reports a click on the ad it draws: the player's press, which the page's
    // open may use.
    recordPress(nullptr);
    performClickOnViewAssetNameEnvironment(nullptr, key, std::nullopt);
    return;
  }
  std::uint64_t generation = 0;
  {
    // Test and store happen under one lock, so two clicks at once cannot both find the place free.
    std::lock_guard lock(lock_);
    if (customClickHandler_) {
      DVALogger::sharedInstance().logPublicMessage("Still processing prior click event. This click event will be ignored.");
      return;
    }
    customClickHandler_ = std::move(handler);
    generation = ++customClickGeneration_;
  }
  // The page may never answer; a handler left pending would turn every later click away.
  std::weak_ptr<DVANativeAd> weak = weak_from_this();
  // The generation ties the time-out to its own click. Say click 1 is answered after 2 seconds and
  // click 2 starts at 3: when the first timer fires at 10, it sees generation 2 instead of 1 and
  // leaves the second handler alone. A handler that times out is dropped without being called.
  dispatch::main().after(customClickTimeout_, [weak, generation] {
    auto self = std::static_pointer_cast<DVANativeCustomTemplateAd>(weak.lock());
    if (!self) return;
    std::lock_guard lock(self->lock_);
    if (self->customClickGeneration_ == generation) self->customClickHandler_ = nullptr;
  });
  // The publisher's handler is the action this click asks for: the page gets no press to use,
  // only the click to count.
  recordPress(nullptr, PressUse::CountOnly);
  performClickOnViewAssetNameEnvironment(nullptr, key, foundation::Dictionary{{"has_custom_click_handler", true}});
}

void DVANativeCustomTemplateAd::handleNativeAdCustomClick() {
  ClickHandler handler;
  {
    // Taking the handler out under the lock makes it run at most once: a second notification, or
    // one after the time-out, finds nothing. The explicit null is needed because a moved-from
    // std::function is left in an unspecified state.
    std::lock_guard lock(lock_);
    handler = std::move(customClickHandler_);
    customClickHandler_ = nullptr;
  }
  // Runs after the lock is released, since the handler may start another click, which takes the
  // same non-recursive mutex.
  if (handler) dispatch::main().async(std::move(handler));
}

void DVANativeCustomTemplateAd::setSlot(std::shared_ptr<DVASlot> slot) {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // The old observer is bound to the former slot's ad view, so it goes before the slot changes.
  // Without a new slot or ad view, none takes its place.
  if (customClickObserver_) {
    center.removeObserver(*customClickObserver_);
    customClickObserver_.reset();
  }
  DVANativeAd::setSlot(std::move(slot));
  if (!this->slot() || !this->slot()->adView()) return;
  // The notification center holds the callback, so a weak pointer keeps the registration from
  // prolonging the ad's life.
  std::weak_ptr<DVANativeCustomTemplateAd> weak = std::static_pointer_cast<DVANativeCustomTemplateAd>(shared_from_this());
  customClickObserver_ = center.addObserver(
      kDVANativeAdCustomClickNotification,
      [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->handleNativeAdCustomClick();
      },
      this->slot()->adView());
}

// The ids must be texts here; requestParametersForAdLoader has already turned numbers into text.
// Missing parameters or a missing id list make the ad invalid.
bool DVANativeCustomTemplateAd::hasValidConfigurationForRequestParameters(const foundation::Dictionary* parameters) const {
  if (!DVANativeAd::hasValidConfigurationForRequestParameters(parameters) || !parameters) return false;
  const auto* ids = dva_objectForKeyIfIsKindOf<foundation::Array>(*parameters, "custom_template_ids");
  if (!ids) return false;
  return std::any_of(ids->begin(), ids->end(), [&](const foundation::Value& id) {
    const auto* text = id.get<std::string>();
    return text && *text == templateID_;
  });
}

// The image left out by the cap is listed too, though it is in neither map, so that its reported
// failure counts as that of a required asset.
std::set<std::string> DVANativeCustomTemplateAd::requiredAssets() const {
  std::set<std::string> names;
  for (const auto& [name, image] : requiredImages_) names.insert(name);
  if (requiredImageOverCap_) names.insert(*requiredImageOverCap_);
  return names;
}

// Image and key are entered together: the key is what lets a click on this asset through.
void DVANativeCustomTemplateAd::setImageForKey(const std::shared_ptr<DVANativeAdImage>& image, const std::string& key) {
  imageAssets_[key] = image;
  availableAssetKeys_.insert(key);
}

void DVANativeCustomTemplateAd::loadImage(const std::string& name, const std::shared_ptr<DVANativeAdImage>& image) {
  // The name is registered before the load starts, so it is on record whenever the result comes
  // in.
  addAssetWithNameToRequestedAssets(name);
  std::weak_ptr<DVANativeCustomTemplateAd> weak = std::static_pointer_cast<DVANativeCustomTemplateAd>(shared_from_this());
  image->loadImageWithCompletionHandler(
      [weak, name, image](const std::optional<DVAError>& error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          self->failedToLoadAssetWithName(name);
        } else {
          // The image is stored before the base class hears of it, so it can be read as soon as
          // loading counts as finished.
          self->setImageForKey(image, name);
          self->finishedLoadingAssetWithName(name);
        }
      },
      weak);
}

void DVANativeCustomTemplateAd::loadAssetsWithCompletionHandler(Completion completion) {
  // The base class must take the completion first, since the asset reports below go to it.
  DVANativeAd::loadAssetsWithCompletionHandler(std::move(completion));
  if (!shouldLoadAssets()) return;
  // The ad fails as when that image failed to load; nothing else is fetched for it.
  if (requiredImageOverCap_) {
    addAssetWithNameToRequestedAssets(*requiredImageOverCap_);
    failedToLoadAssetWithName(*requiredImageOverCap_);
    return;
  }
  for (const auto* images : {&optionalImages_, &requiredImages_}) {
    for (const auto& [name, image] : *images) {
      // With loading disabled the images are published unloaded and no request is registered for
      // them.
      if (disableImageLoading_) {
        setImageForKey(image, name);
      } else {
        loadImage(name, image);
      }
    }
  }
}

void DVANativeCustomTemplateAd::adLoaderDidReceiveAd(DVAAdLoader& loader) {
  // A delegate that does not implement this format's interface gives null here, and the ad is not
  // delivered.
  auto delegate = std::dynamic_pointer_cast<DVANativeCustomTemplateAdLoaderDelegate>(loader.delegate());
  if (delegate) {
    delegate->adLoaderDidReceiveNativeCustomTemplateAd(
        loader, std::static_pointer_cast<DVANativeCustomTemplateAd>(shared_from_this()));
  }
}

// A text that is not a number is logged but still sent; a value that is neither text nor number is
// logged and left out. So "101", 102 and a dictionary give ["101", "102"]. Without a fitting
// delegate the list is empty, and the parameters are returned all the same.
std::optional<foundation::Dictionary> DVANativeCustomTemplateAd::requestParametersForAdLoader(DVAAdLoader& loader) {
  foundation::Array kept;
  auto delegate = std::dynamic_pointer_cast<DVANativeCustomTemplateAdLoaderDelegate>(loader.delegate());
  if (delegate) {
    for (const auto& id : delegate->nativeCustomTemplateIDsForAdLoader(loader)) {
      if (const auto* text = id.get<std::string>()) {
        if (!readsAsNumber(*text)) {
          DVALogger::sharedInstance().logPublicMessage(
              "Received non-numeric custom template ID. The template ID may be invalid: " + *text);
        }
        kept.emplace_back(*text);
      } else if (isNumber(id)) {
        kept.emplace_back(textOfNumber(id));
      } else {
        DVALogger::sharedInstance().logPublicMessage("Received non-string custom template ID: " +
                                                     foundation::describe(id));
      }
    }
  }
  return foundation::Dictionary{{"format", std::int64_t{3}}, {"custom_template_ids", std::move(kept)}};
}

}  // namespace brimvale::ads
