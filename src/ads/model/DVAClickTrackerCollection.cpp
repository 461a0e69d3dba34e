/*
 * Starts a click tracker per URL and holds it in trackers_ until a cleanup finds it finished. URLs
 * given without a page start at once; a page's start directly, wait in waiting_ or are refused. A
 * tracker's callback, on redirect or failure, posts cleanupTrackers(), which releases finished
 * trackers and hands their room to startWaiting(). What marks a tracker as a page's is its entry
 * in pageOf_; trackers without one are left out of the bounds.
 */
#include "ads/model/DVAClickTrackerCollection.h"

#include <algorithm>

#include "ads/core/DVABounds.h"
#include "dispatch/Dispatch.h"
#include "foundation/Url.h"

namespace brimvale::ads {

DVAClickTrackerCollection& DVAClickTrackerCollection::sharedInstance() {
  static auto* instance = new std::shared_ptr<DVAClickTrackerCollection>(create());
  return **instance;
}

std::shared_ptr<DVAClickTrackerCollection> DVAClickTrackerCollection::create(network::HttpClient& client) {
  // Ownership by a shared_ptr matters: without it weak_from_this() is empty, and the trackers
  // would have no delegate to call for cleanup.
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
  tracker->setGuest(true);  // an ad host chose the URL: its lookups and connections are a guest's
  tracker->setCacheEnabled(cacheEnabled);
  trackers_.insert(tracker);
  tracker->trackURL(*url);
}

bool DVAClickTrackerCollection::trackURLForPage(const std::optional<std::string>& url, std::uint64_t page,
                                                const std::string& what, std::uint64_t webPage, bool cacheEnabled) {
  if (!url) return true;
  Waiting tracker{*url, page, webPage, cacheEnabled};
  // Room alone is not enough while others wait, or a newcomer could overtake an earlier request of
  // its own ad.
  if (waiting_.empty() && hasRoomFor(page)) {
    start(tracker);
    return true;
  }
  if (waitingTrackersOfPage(page) >= kMostWaitingTrackersPerPage) {
    DVALogBoundOnce("/trackers/" + std::to_string(page) + "/page",
                    "Dropped a tracking request of a \"" + what + "\" message: its ad has " +
                        std::to_string(kMostWaitingTrackersPerPage) +
                        " waiting for their turn already; further ones are dropped until one starts.");
    return false;
  }
  // Behind those waiting already (room an ended tracker made is theirs first).
  waiting_.push_back(std::move(tracker));
  // May start the newcomer at once: if ad A has 8 open and 3 waiting, a request of ad B is queued
  // fourth, yet starts now if all ads together have room, because A's are passed over.
  startWaiting();
  return true;
}

bool DVAClickTrackerCollection::hasRoomFor(std::uint64_t page) const {
  return openTrackersOfPage(page) < kMostTrackersPerPage && openTrackersOfPages() < kMostTrackersForPages;
}

void DVAClickTrackerCollection::start(const Waiting& waiting) {
  auto tracker = DVAClickTracker::create(*client_);
  tracker->setDelegate(weak_from_this());
  tracker->setGuest(true, waiting.webPage);  // the page's requests leave the app's own their connections
  tracker->setCacheEnabled(waiting.cacheEnabled);
  trackers_.insert(tracker);
  // Entered before trackURL(), so the tracker counts against its ad's share from the start.
  pageOf_[tracker.get()] = waiting.page;
  tracker->trackURL(waiting.url);
}

void DVAClickTrackerCollection::startWaiting() {
  // The first in line whose ad has room, until none has (or all ads together have none).
  for (auto it = waiting_.begin(); it != waiting_.end() && openTrackersOfPages() < kMostTrackersForPages;) {
    if (openTrackersOfPage(it->page) < kMostTrackersPerPage) {
      // Taken out of the queue before it starts, so the queue and `it` are settled when start()
      // changes the counts that the loop tests next.
      Waiting next = std::move(*it);
      it = waiting_.erase(it);
      start(next);
    } else {
      ++it;
    }
  }
}

void DVAClickTrackerCollection::forgetWaitingTrackersOfPage(std::uint64_t page) {
  std::erase_if(waiting_, [page](const Waiting& tracker) { return tracker.page == page; });
}

std::size_t DVAClickTrackerCollection::waitingTrackersOfPage(std::uint64_t page) const {
  return static_cast<std::size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [page](const Waiting& tracker) { return tracker.page == page; }));
}

std::size_t DVAClickTrackerCollection::openTrackersOfPage(std::uint64_t page) const {
  std::size_t n = 0;
  for (const auto& tracker : trackers_) {
    auto it = pageOf_.find(tracker.get());
    // A finished tracker still awaiting cleanup is not counted, so its room is free before it
    // leaves trackers_.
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
      // The key is a bare pointer: left behind, it would charge this page for a later tracker
      // allocated at the same address.
      pageOf_.erase(it->get());
      (*it)->setDelegate({});
      it = trackers_.erase(it);
    } else {
      ++it;
    }
  }
  startWaiting();
}

void DVAClickTrackerCollection::cleanupSoon() {
  std::weak_ptr<DVAClickTrackerCollection> weak = weak_from_this();
  // Run later rather than in the callback, since cleanupTrackers() may drop the last reference to
  // the very tracker that is calling. The weak pointer lets the collection go in the meantime.
  dispatch::main().async([weak] {
    if (auto self = weak.lock()) self->cleanupTrackers();
  });
}

void DVAClickTrackerCollection::trackerDidRedirect(DVAClickTracker&, const std::string&) { cleanupSoon(); }

void DVAClickTrackerCollection::trackerDidFailWithError(DVAClickTracker&, const std::optional<DVAError>&) {
  cleanupSoon();
}

}  // namespace brimvale::ads
