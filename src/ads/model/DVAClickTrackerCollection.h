#pragma once
// Follows click, impression and tracking URLs through their redirects, one click tracker per URL,
// and keeps each tracker until it has its result. Used on the main thread.
//
// Trackers a page's messages ask for are bounded: a page has at most kMostTrackersPerPage without
// a result at once, and all pages together kMostTrackersForPages; further ones are dropped unsent,
// logged once per page.
#include <cstddef>
#include <cstdint>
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
  static constexpr std::size_t kMostTrackersForPages = 32;
  // For a page's message or link: `page` names the page (any value that stays its own while the
  // page lives, such as its view's address) and `what` the message, for the log line; `webPage` is
  // the page's number for the HTTP client's share of guest turns (HttpRequest::guestPage). False
  // when the tracker was refused for the bounds (nothing for no URL is no refusal).
  bool trackURLForPage(const std::optional<std::string>& url, std::uintptr_t page, const std::string& what,
                       std::uint64_t webPage = 0, bool cacheEnabled = true);
  // Trackers of pages still waiting for their result: of `page`, and of all pages.
  std::size_t openTrackersOfPage(std::uintptr_t page) const;
  std::size_t openTrackersOfPages() const;
  // Lets go of every tracker that has its result.
  void cleanupTrackers();

  const std::set<std::shared_ptr<DVAClickTracker>>& trackers() const { return trackers_; }

  void trackerDidRedirect(DVAClickTracker& tracker, const std::string& url) override;
  void trackerDidFailWithError(DVAClickTracker& tracker, const std::optional<DVAError>& error) override;

private:
  void cleanupSoon();

  network::HttpClient* client_;
  std::set<std::shared_ptr<DVAClickTracker>> trackers_;
  std::map<const DVAClickTracker*, std::uintptr_t> pageOf_;  // the trackers pages asked for
};

}  // namespace brimvale::ads
