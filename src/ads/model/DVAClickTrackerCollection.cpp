#include "ads/model/DVAClickTrackerCollection.h"

#include "dispatch/Dispatch.h"
#include "foundation/Url.h"

namespace brimvale::ads {

DVAClickTrackerCollection& DVAClickTrackerCollection::sharedInstance() {
  static auto* instance = new std::shared_ptr<DVAClickTrackerCollection>(create());
  return **instance;
}

std::shared_ptr<DVAClickTrackerCollection> DVAClickTrackerCollection::create(network::HttpClient& client) {
  return std::make_shared<DVAClickTrackerCollection>(client);
}

DVAClickTrackerCollection::~DVAClickTrackerCollection() {
  for (const auto& tracker : trackers_) tracker->reset();
}

void DVAClickTrackerCollection::trackURLsCacheEnabled(const foundation::Array& urls, bool cacheEnabled) {
  for (const auto& element : urls) {
    auto text = element.get<std::string>();
    if (!text || !foundation::Url::parse(*text)) continue;
    trackURLCacheEnabled(*text, cacheEnabled);
  }
}

void DVAClickTrackerCollection::trackURLCacheEnabled(const std::optional<std::string>& url, bool cacheEnabled) {
  if (!url) return;
  auto tracker = DVAClickTracker::create(*client_);
  tracker->setDelegate(weak_from_this());
  tracker->setCacheEnabled(cacheEnabled);
  trackers_.insert(tracker);
  tracker->trackURL(*url);
}

void DVAClickTrackerCollection::cleanupTrackers() {
  for (auto it = trackers_.begin(); it != trackers_.end();) {
    if ((*it)->hasTracked()) {
      (*it)->setDelegate({});
      it = trackers_.erase(it);
    } else {
      ++it;
    }
  }
}

void DVAClickTrackerCollection::cleanupSoon() {
  std::weak_ptr<DVAClickTrackerCollection> weak = weak_from_this();
  dispatch::main().async([weak] {
    if (auto self = weak.lock()) self->cleanupTrackers();
  });
}

void DVAClickTrackerCollection::trackerDidRedirect(DVAClickTracker&, const std::string&) { cleanupSoon(); }

void DVAClickTrackerCollection::trackerDidFailWithError(DVAClickTracker&, const std::optional<DVAError>&) {
  cleanupSoon();
}

}  // namespace brimvale::ads
