#pragma once
// Blank ad web views kept for reuse. A view offered to the cache is first blanked (stopped, then
// "about:blank" loaded); only a view whose body then reads empty is kept, up to the capacity.
// At most 3 views are blanked at a time; a view offered while 3 are in progress is dropped, and so
// is one that has not finished blanking within the blanking time-out (5 s).
// The application's memory warning empties it, as it does a DVACacheSet.
// Main thread only: web views are GTK widgets and are made and destroyed there. That is why this
// is not a DVACacheSet: the base adds on its lock queue's thread, where a view over the capacity
// would be let go.
#include <cstddef>
#include <chrono>
#include <memory>
#include <vector>

#include "ads/model/DVAFlagStore.h"
#include "foundation/NotificationCenter.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVAWebViewCacheSet : private webkit::AdWebViewDelegate {
public:
  static constexpr std::size_t kMaxClearingWebViews = 3;
  static constexpr std::chrono::milliseconds kBlankingTimeout{5000};

  explicit DVAWebViewCacheSet(std::size_t maxCapacity,
                              foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter(),
                              std::chrono::milliseconds blankingTimeout = kBlankingTimeout);
  // Views still being blanked are detached and stopped.
  ~DVAWebViewCacheSet() override;
  DVAWebViewCacheSet(const DVAWebViewCacheSet&) = delete;
  DVAWebViewCacheSet& operator=(const DVAWebViewCacheSet&) = delete;

  // "/deviri/ads/web_view_cache_max_capacity" when it is 0 to 9, else 0 (no caching).
  static std::size_t capacityFromFlags(const DVAFlagStore& flags);

  // Blanks the view on a later main-loop turn and keeps it if it comes out blank.
  void addObject(std::shared_ptr<webkit::AdWebView> webView);
  // Takes a blank view out of the cache; null when there is none.
  std::shared_ptr<webkit::AdWebView> anyObject();
  void removeAllObjects();

  std::size_t maxCapacity() const { return maxCapacity_; }
  std::size_t count() const { return cached_.size(); }
  std::size_t clearingCount() const { return clearing_.size(); }

private:
  void clearWebView(std::shared_ptr<webkit::AdWebView> webView);
  void keep(std::shared_ptr<webkit::AdWebView> webView);
  std::shared_ptr<webkit::AdWebView> stopClearing(webkit::AdWebView& webView);

  bool webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView& webView,
                                                       const webkit::URLRequest& request,
                                                       webkit::NavigationType type) override;
  void webViewDidFinishLoad(webkit::AdWebView& webView) override;
  void webViewDidFailLoadWithError(webkit::AdWebView& webView,
                                   const webkit::NavigationError& error) override;

  std::size_t maxCapacity_;
  std::chrono::milliseconds blankingTimeout_;
  std::vector<std::shared_ptr<webkit::AdWebView>> cached_;
  std::vector<std::shared_ptr<webkit::AdWebView>> clearing_;
  // Blocks queued on the main loop hold this weakly.
  std::shared_ptr<DVAWebViewCacheSet*> self_;
  foundation::NotificationCenter* center_;
  foundation::ObserverToken observer_ = 0;
};

}  // namespace brimvale::ads
