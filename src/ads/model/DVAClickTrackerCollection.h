#pragma once
// Follows click, impression and tracking URLs through their redirects, one click tracker per URL,
// and keeps each tracker until it has its result. Used on the main thread.
//
// Trackers an ad's page asks for are bounded: an ad has at most kMostTrackersPerPage without a
// result at once, and all ads together kMostTrackersForPages; further ones wait, in the order they
// came, and start as others end. An ad has at most kMostWaitingTrackersPerPage waiting: what is
// over that is dropped unsent, logged once per ad. When the ad goes, its waiting ones are dropped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ads/core/DVACachedFile.h"
#include "foundation/Value.h"
#include "network/HttpClient.h"

namespace brimvale::ads {

class DVAClickTrackerCollection : public DVAClickTrackerDelegate,
                                  public std::enable_shared_from_this<DVAClickTrackerCollection> {
public:
  static DVAClickTrackerCollection& sharedInstance();
  static std::shared_ptr<DVAClickTrackerCollection> create(
      network::HttpClient& client = network::HttpClient::shared());
  explicit DVAClickTrackerCollection(network::HttpClient& client) : client_(&client) {}
  ~DVAClickTrackerCollection() override;  // stops every tracker
  DVAClickTrackerCollection(const DVAClickTrackerCollection&) = delete;
  DVAClickTrackerCollection& operator=(const DVAClickTrackerCollection&) = delete;

  // Tracks each element that is a URL text; other elements, and texts that are no URL, are
  // skipped.
  void trackURLsCacheEnabled(const foundation::Array& urls, bool cacheEnabled);
  // Nothing for no URL (a tracker without one would never finish).
  void trackURLCacheEnabled(const std::optional<std::string>& url, bool cacheEnabled);
  void trackURL(const std::optional<std::string>& url) { trackURLCacheEnabled(url, true); }

  static constexpr std::size_t kMostTrackersPerPage = 8;
  static constexpr std::size_t kMostWaitingTrackersPerPage = 32;
  static constexpr std::size_t kMostTrackersForPages = 32;
  // For an ad page's message or link: `page` names the ad (DVAAdView::adToken(): a new ad in the
  // same view is another one) and `what` the message, for the log line; `webPage` is the page's
  // number for the HTTP client's share of guest turns (HttpRequest::guestPage). The tracker starts
  // now or waits its turn. False when it was dropped for the bounds (nothing for no URL is no
  // refusal).
  bool trackURLForPage(const std::optional<std::string>& url, std::uint64_t page, const std::string& what,
                       std::uint64_t webPage = 0, bool cacheEnabled = true);
  // The ad has gone: its waiting trackers are dropped unsent (those started may finish).
  void forgetWaitingTrackersOfPage(std::uint64_t page);
  // Trackers of ads started and still without their result: of `page`, and of all ads.
  std::size_t openTrackersOfPage(std::uint64_t page) const;
  std::size_t openTrackersOfPages() const;
  // Trackers of `page` waiting for their turn.
  std::size_t waitingTrackersOfPage(std::uint64_t page) const;
  // Lets go of every tracker that has its result, and starts waiting ones in the room made.
  void cleanupTrackers();

  const std::set<std::shared_ptr<DVAClickTracker>>& trackers() const { return trackers_; }

  void trackerDidRedirect(DVAClickTracker& tracker, const std::string& url) override;
  void trackerDidFailWithError(DVAClickTracker& tracker, const std::optional<DVAError>& error) override;

private:
  struct Waiting {
    std::string url;
    std::uint64_t page = 0;
    std::uint64_t webPage = 0;
    bool cacheEnabled = true;
  };

  void cleanupSoon();
  bool hasRoomFor(std::uint64_t page) const;
  void start(const Waiting& tracker);
  void startWaiting();

  network::HttpClient* client_;
  std::set<std::shared_ptr<DVAClickTracker>> trackers_;
  std::map<const DVAClickTracker*, std::uint64_t> pageOf_;  // the trackers ads' pages asked for
  std::deque<Waiting> waiting_;                             // in the order they came
};

}  // namespace brimvale::ads
