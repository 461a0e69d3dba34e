/*
 * Files each ad request under a key built from its ad unit and chosen parameters, and keeps one
 * pool of preloaded ads per key. A use builds its key on the caller's thread; on the serial lock
 * queue the key then moves to the recent end, a missing pool comes from the factory and the oldest
 * pools beyond the limit go. A further queued block writes the request's parameters to user
 * defaults, and the constructor reads that list back to make pools. The shared instance takes its
 * factory when first made, so the factory must be set before.
 */
#include "ads/request/DVAInterstitialCache.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "ads/core/DVABounds.h"
#include "ads/model/DVAFlagStore.h"

namespace brimvale::ads {

namespace {

const std::vector<std::string>& defaultSchema() {
  static const std::vector<std::string> schema{"customTargeting", "extras", "networkType"};
  return schema;
}

// Key field name -> request parameter name; nothing: the field never contributes.
using FieldNames = std::map<std::string, std::optional<std::string>>;

// An entry without a value and a missing entry differ: the first drops the field from the key,
// while a field absent from the table is looked up under its own name.
const FieldNames& defaultFieldNames() {
  static const FieldNames names{
      {"birthday", "cust_age"},
      {"categoryExclusions", "category_exclusions"},
      {"contentUrl", "url"},
      {"customTargeting", "custom_targeting"},
      {"extras", "extras"},
      {"gender", "cust_gender"},
      {"isTestDevice", "adtest"},
      {"keywords", "kw"},
      {"location", "uloc"},
      {"manualImpressionsEnabled", "d_imp_hdr"},
      {"networkExtras", std::nullopt},
      {"networkType", "net_last"},
      {"publisherProvidedId", "ppid"},
      {"requestAgent", "request_agent"},
      {"requestPackage", std::nullopt},
      {"searchAdRequestParcel", std::nullopt},
      {"tagForChildDirectedTreatment", "tag_for_child_directed_treatment"},
  };
  return names;
}

std::mutex gFactoryMutex;
DVAInterstitialPoolFactory gFactory;

// The stored form: an array of {"adUnitID", "fields", "parameters"}.
foundation::Value archive(const std::vector<std::pair<DVAInterstitialRequestKey, foundation::Dictionary>>& observed) {
  foundation::Array entries;
  for (const auto& [key, parameters] : observed) {
    entries.push_back(foundation::Dictionary{
        {"adUnitID", key.adUnitID}, {"fields", key.fields}, {"parameters", parameters}});
  }
  return foundation::toPropertyListValue(std::move(entries));
}

}  // namespace

void DVAInterstitialCache::setPoolFactory(DVAInterstitialPoolFactory factory) {
  std::lock_guard lock(gFactoryMutex);
  gFactory = std::move(factory);
}

DVAInterstitialCache& DVAInterstitialCache::sharedInstance() {
  // The instance is never deleted, so its queue isn't torn down at exit. The lock stays held while
  // the constructor preloads, so a factory must not call setPoolFactory from within.
  static DVAInterstitialCache* instance = [] {
    std::lock_guard lock(gFactoryMutex);
    return new DVAInterstitialCache(foundation::UserDefaults::standard(), gFactory);
  }();
  return *instance;
}

// The defaults are held by reference and must outlive the cache. Preloading can run in the body
// because the factory and the queue are initialised by then.
DVAInterstitialCache::DVAInterstitialCache(foundation::UserDefaults& defaults, DVAInterstitialPoolFactory factory)
    : defaults_(defaults), factory_(std::move(factory)) {
  loadInterstitialsForSavedRequests();
}

// Queued blocks capture a plain this, so the queue has to finish before the members go.
DVAInterstitialCache::~DVAInterstitialCache() { lockQueue_.shutdown(); }

bool DVAInterstitialCache::isPoolingEnabled(foundation::UserDefaults& defaults) {
  return DVAFlagStore(defaults).boolean("dads:interstitial_ad_pool:enabled", false);
}

std::optional<DVAInterstitialCache::Access> DVAInterstitialCache::accessFor(const DVARequest& request,
                                                                            const std::string& adUnitID,
                                                                            foundation::UserDefaults& defaults) {
  // The copy travels to the lock queue with the key, so the caller may change or drop its request
  // meanwhile.
  std::shared_ptr<DVARequest> copy = request.copy();
  if (!copy->cacheable()) return std::nullopt;
  DVAFlagStore flags(defaults);
  auto schema = flags.stringArray("dads:interstitial_ad_pool:schema").value_or(defaultSchema());
  FieldNames fieldNames;
  // A stored table replaces the defaults whole: a field it leaves out falls back to its own name,
  // not to the default parameter.
  if (auto stored = flags.stringDictionary("dads:interstitial_ad_pool:field_names")) {
    for (auto& [field, parameter] : *stored) fieldNames[field] = parameter;
  } else {
    fieldNames = defaultFieldNames();
  }
  Access access{{adUnitID, {}}, copy, copy->persistentParameters()};
  for (const auto& field : schema) {
    auto mapped = fieldNames.find(field);
    if (mapped != fieldNames.end() && !mapped->second) continue;
    const std::string& parameter = mapped != fieldNames.end() ? *mapped->second : field;
    auto value = access.persistentParameters.find(parameter);
    // With the default tables, a request with net_last gets that value under networkType. An
    // absent parameter adds no field, so two requests that both lack it can still have equal keys.
    if (value != access.persistentParameters.end()) access.key.fields[field] = value->second;
  }
  return access;
}

std::optional<DVAInterstitialRequestKey> DVAInterstitialCache::requestKey(const DVARequest& request,
                                                                          const std::string& adUnitID,
                                                                          foundation::UserDefaults& defaults) {
  auto access = accessFor(request, adUnitID, defaults);
  if (!access) return std::nullopt;
  return access->key;
}

std::shared_ptr<DVAInterstitialPoolBase>* DVAInterstitialCache::poolFor(const DVAInterstitialRequestKey& key) {
  // The pointer returned leads into the vector and dies with the next insertion or removal.
  for (auto& [k, pool] : interstitialPoolsByRequestKey_) {
    if (k == key) return &pool;
  }
  return nullptr;
}

void DVAInterstitialCache::didAccessKey(const Access& access) {
  std::erase(recentlyAccessedRequestKeys_, access.key);
  recentlyAccessedRequestKeys_.push_back(access.key);
  if (!poolFor(access.key) && factory_) {
    if (auto pool = factory_(*access.request, access.key.adUnitID)) {
      interstitialPoolsByRequestKey_.emplace_back(access.key, std::move(pool));
    }
  }
  const std::int64_t pushed = DVAFlagStore(defaults_).count("dads:interstitial_ad_pool:max_pools", 3,
                                                            std::numeric_limits<std::int64_t>::max());
  auto maximum = static_cast<std::size_t>(DVABoundedCount("interstitial pools", pushed, kDVAInterstitialMaximumPools));
  // With a limit of 3 and A, B, C in the list, using A gives B, C, A; using D then drops B and its
  // pool. Preloading may have made more pools than the limit, hence a loop.
  while (recentlyAccessedRequestKeys_.size() > maximum) {
    auto oldest = recentlyAccessedRequestKeys_.front();
    recentlyAccessedRequestKeys_.erase(recentlyAccessedRequestKeys_.begin());
    std::erase_if(interstitialPoolsByRequestKey_, [&](const auto& entry) { return entry.first == oldest; });
  }
  // Queued rather than done here, so that a caller waiting in cacheEntryForRequestAdUnitID needn't
  // wait for the archive. Key and parameters are copied since the access may be gone when the
  // block runs.
  lockQueue_.async([this, key = access.key, parameters = access.persistentParameters] {
    auto it = std::find_if(observedRequestsByRequestKey_.begin(), observedRequestsByRequestKey_.end(),
                           [&](const auto& entry) { return entry.first == key; });
    // The most recently used requests are saved, a few of them only.
    if (it != observedRequestsByRequestKey_.end()) observedRequestsByRequestKey_.erase(it);
    // Adding the key anew also renews its parameters, which can differ between requests with equal
    // keys.
    observedRequestsByRequestKey_.emplace_back(key, parameters);
    while (observedRequestsByRequestKey_.size() > kDVAInterstitialMaximumSavedRequests)
      observedRequestsByRequestKey_.erase(observedRequestsByRequestKey_.begin());
    defaults_.set(kDVAInterstitialRequestsToPreloadKey, archive(observedRequestsByRequestKey_));
  });
}

void DVAInterstitialCache::loadRequestAdUnitID(const DVARequest& request, const std::string& adUnitID) {
  auto access = accessFor(request, adUnitID, defaults_);
  if (!access) return;
  lockQueue_.async([this, access = std::move(*access)] { didAccessKey(access); });
}

std::shared_ptr<DVAInterstitialCacheEntry> DVAInterstitialCache::cacheEntryForRequestAdUnitID(
    const DVARequest& request, const std::string& adUnitID) {
  auto access = accessFor(request, adUnitID, defaults_);
  if (!access) return nullptr;
  std::shared_ptr<DVAInterstitialCacheEntry> entry;
  lockQueue_.sync([&] {
    // The pool is asked before didAccessKey, which can add to or trim the vector this pointer
    // leads into. A pool made by that call is therefore first asked on the next use.
    if (auto* pool = poolFor(access->key)) entry = (*pool)->nextEntry();
    didAccessKey(*access);
  });
  return entry;
}

void DVAInterstitialCache::loadInterstitialsForSavedRequests() {
  auto saved = defaults_.array(kDVAInterstitialRequestsToPreloadKey);
  if (!saved) return;
  // The saved list was written newest last and trimmed; a longer one (an older or damaged file)
  // gives only its newest entries.
  const auto keep = static_cast<std::size_t>(DVABoundedCount(
      "saved interstitial requests", static_cast<std::int64_t>(saved->size()), kDVAInterstitialMaximumSavedRequests));
  lockQueue_.sync([&] {
    for (auto element = saved->end() - static_cast<std::ptrdiff_t>(keep); element != saved->end(); ++element) {
      const auto* entry = element->get<foundation::Dictionary>();
      if (!entry) continue;
      auto adUnitID = entry->find("adUnitID");
      auto fields = entry->find("fields");
      auto parameters = entry->find("parameters");
      if (adUnitID == entry->end() || !adUnitID->second.is<std::string>() || fields == entry->end() ||
          !fields->second.is<foundation::Dictionary>() || parameters == entry->end() ||
          !parameters->second.is<foundation::Dictionary>()) {
        continue;  // a damaged entry is skipped, the others still load
      }
      // The key is taken as saved, not computed again, so later uses match it only while the flags
      // still yield the same fields.
      DVAInterstitialRequestKey key{*adUnitID->second.get<std::string>(), *fields->second.get<foundation::Dictionary>()};
      if (poolFor(key)) continue;
      auto request = DVARequest::initWithParameters(*parameters->second.get<foundation::Dictionary>());
      if (!request || !factory_) continue;
      if (auto pool = factory_(*request, key.adUnitID)) {
        interstitialPoolsByRequestKey_.emplace_back(key, std::move(pool));
        // Moved only after the pool list has its copy. Saved order is kept, so the oldest entries
        // are the first to be trimmed.
        recentlyAccessedRequestKeys_.push_back(std::move(key));
      }
    }
  });
}

std::vector<DVAInterstitialRequestKey> DVAInterstitialCache::recentlyAccessedRequestKeys() {
  std::vector<DVAInterstitialRequestKey> keys;
  lockQueue_.sync([&] { keys = recentlyAccessedRequestKeys_; });
  return keys;
}

void DVAInterstitialCache::waitUntilSaved() {
  // The save is queued behind the access that caused it: two rounds reach it.
  lockQueue_.sync([] {});
  // For loadRequestAdUnitID, the first round passes once didAccessKey has queued the save, and
  // this one once the save has run.
  lockQueue_.sync([] {});
}

}  // namespace brimvale::ads
