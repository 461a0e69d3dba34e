#include "ads/model/DVAClickTrackerCollection.h"

#include "ads/core/DVABounds.h"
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

bool DVAClickTrackerCollection::trackURLForPage(const std::optional<std::string>& url, std::uintptr_t page,
                                                const std::string& what, std::uint64_t webPage, bool cacheEnabled) {
  if (!url) return true;
  const auto key = "/trackers/" + std::to_string(page);
  if (openTrackersOfPage(page) >= kMostTrackersPerPage) {
    DVALogBoundOnce(key + "/page", "Dropped a tracking request of a \"" + what + "\" message: its page has " +
                                       std::to_string(kMostTrackersPerPage) +
                                       " waiting already; further ones are dropped until one ends.");
    return false;
  }
  if (openTrackersOfPages() >= kMostTrackersForPages) {
    DVALogBoundOnce(key + "/all", "Dropped a tracking request of a \"" + what + "\" message: the ad pages have " +
                                      std::to_string(kMostTrackersForPages) +
                                      " waiting already; further ones are dropped until one ends.");
    return false;
  }
  auto tracker = DVAClickTracker::create(*client_);
  tracker->setDelegate(weak_from_this());
  tracker->setGuest(true, webPage);  // the page's requests leave the app's own their connections
  tracker->setCacheEnabled(cacheEnabled);
  trackers_.insert(tracker);
  pageOf_[tracker.get()] = page;
  tracker->trackURL(*url);
  return true;
}

std::size_t DVAClickTrackerCollection::openTrackersOfPage(std::uintptr_t page) const {
  std::size_t n = 0;
  for (const auto& tracker : trackers_) {
    auto it = pageOf_.find(tracker.get());
    n += it != pageOf_.end() && it->second == page && !tracker->hasTracked();
  }
  return n;
}

std::size_t DVAClickTrackerCollection::openTrackersOfPages() const {
  std::size_t n = 0;
  for (const auto& tracker : trackers_) n += pageOf_.count(tracker.get()) && !tracker->hasTracked();
  return n;
}

void DVAClickTrackerCollection::cleanupTrackers() {
  for (auto it = trackers_.begin(); it != trackers_.end();) {
    if ((*it)->hasTracked()) {
      pageOf_.erase(it->get());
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
