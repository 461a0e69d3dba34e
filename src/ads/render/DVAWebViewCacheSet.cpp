/*
 * Takes used ad web views through a blanking stage before they are reused. An offered view moves
 * on a later main-loop turn into clearing_, with the cache as its delegate; the end of the load,
 * its failure or the time-out takes it out again through stopClearing, and a view that passes goes
 * to cached_ for anyObject to hand out. Deferred blocks reach the cache through a weak hold on
 * self_, whose pointer the destructor nulls, so they can tell when it is gone.
 */
#include "ads/render/DVAWebViewCacheSet.h"

#include <algorithm>

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

constexpr const char* kBlankURL = "about:blank";

// A web view may be let go from inside one of its own callbacks: it goes on a later turn.
void releaseLater(std::shared_ptr<webkit::AdWebView> webView) {
  if (webView) dispatch::main().async([webView = std::move(webView)] {});
}

}  // namespace

DVAWebViewCacheSet::DVAWebViewCacheSet(std::size_t maxCapacity, foundation::NotificationCenter& center,
                                       std::chrono::milliseconds blankingTimeout)
    : maxCapacity_(maxCapacity), blankingTimeout_(blankingTimeout), self_(std::make_shared<DVAWebViewCacheSet*>(this)), center_(&center) {
  std::weak_ptr<DVAWebViewCacheSet*> alive = self_;
  observer_ = center_->addObserver(
      uikit::kApplicationDidReceiveMemoryWarningNotification,
      [alive](const foundation::Notification&) {
        // Emptying the cache can destroy web views, so it moves to the main thread whichever
        // thread posts the warning. The cache may go before this block runs, hence the second weak
        // hold.
        dispatch::runOnMain([alive] {
          auto self = alive.lock();
          if (self && *self) (*self)->removeAllObjects();
        });
      },
      foundation::applicationSender());
}

// The pointer is nulled while self_ itself still exists, so a block that locks its weak hold
// during this destructor still sees that the cache is gone.
DVAWebViewCacheSet::~DVAWebViewCacheSet() {
  center_->removeObserver(observer_);
  *self_ = nullptr;
  for (auto& webView : clearing_) {
    // Detached before stopping, so nothing the stop reports calls back into a cache that is being
    // destroyed.
    webView->setDelegate(nullptr);
    webView->stopLoading();
  }
}

std::size_t DVAWebViewCacheSet::capacityFromFlags(const DVAFlagStore& flags) {
  const char* name = "web_view_cache_max_capacity";
  if (!flags.contains(name)) return 0;
  std::int64_t capacity = flags.integer(name, 0);
  // Values out of range turn caching off rather than being clamped: 9 gives 9, but 10 and -1 give
  // 0.
  return capacity >= 0 && capacity <= 9 ? static_cast<std::size_t>(capacity) : 0;
}

void DVAWebViewCacheSet::addObject(std::shared_ptr<webkit::AdWebView> webView) {
  if (!webView) return;
  if (maxCapacity_ == 0) {
    releaseLater(std::move(webView));
    return;
  }
  std::weak_ptr<DVAWebViewCacheSet*> alive = self_;
  dispatch::main().async([alive, webView = std::move(webView)]() mutable {
    auto self = alive.lock();
    if (self && *self) (*self)->clearWebView(std::move(webView));
  });
}

// Takes the most recently kept view first. With A, B and C cached and C's process ended, C is
// released and B returned, leaving A.
std::shared_ptr<webkit::AdWebView> DVAWebViewCacheSet::anyObject() {
  // A view whose web process ended while it waited is blank for good: it goes.
  while (!cached_.empty()) {
    auto webView = std::move(cached_.back());
    cached_.pop_back();
    if (!webView->webProcessEnded()) return webView;
    releaseLater(std::move(webView));
  }
  return nullptr;
}

void DVAWebViewCacheSet::removeAllObjects() { cached_.clear(); }

void DVAWebViewCacheSet::clearWebView(std::shared_ptr<webkit::AdWebView> webView) {
  if (clearing_.size() >= kMaxClearingWebViews) return;
  webView->stopLoading();
  webView->setDelegate(this);
  webView->loadRequest(kBlankURL);
  // A view that never finishes blanking (its web process hangs, the load never ends) is dropped
  // rather than kept in the list for ever.
  std::weak_ptr<DVAWebViewCacheSet*> alive = self_;
  std::weak_ptr<webkit::AdWebView> blanking = webView;
  dispatch::main().after(blankingTimeout_, [alive, blanking] {
    auto self = alive.lock();
    auto view = blanking.lock();
    if (!self || !*self || !view) return;
    if (auto dropped = (*self)->stopClearing(*view)) {
      dropped->stopLoading();
      releaseLater(std::move(dropped));
    }
  });
  clearing_.push_back(std::move(webView));
}

// Ends a view's blanking and hands ownership to the caller. Load end, failure and time-out may all
// try; the first gets the view and the others null, so they leave it alone.
std::shared_ptr<webkit::AdWebView> DVAWebViewCacheSet::stopClearing(webkit::AdWebView& webView) {
  auto it = std::find_if(clearing_.begin(), clearing_.end(),
                         [&](const auto& v) { return v.get() == &webView; });
  if (it == clearing_.end()) return nullptr;
  auto kept = std::move(*it);
  clearing_.erase(it);
  kept->setDelegate(nullptr);
  return kept;
}

// Capacity is checked here because several views can be blanking at once: with capacity 1 and two
// in progress, the first to finish is kept and the second released.
void DVAWebViewCacheSet::keep(std::shared_ptr<webkit::AdWebView> webView) {
  if (cached_.size() < maxCapacity_) {
    cached_.push_back(std::move(webView));
  } else {
    releaseLater(std::move(webView));
  }
}

bool DVAWebViewCacheSet::webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView&,
                                                                         const webkit::URLRequest& request,
                                                                         webkit::NavigationType) {
  // Refuses whatever else the old page tries to load while it is being blanked.
  return request.url == kBlankURL;
}

void DVAWebViewCacheSet::webViewDidFinishLoad(webkit::AdWebView& webView) {
  auto it = std::find_if(clearing_.begin(), clearing_.end(), [&](const auto& v) { return v.get() == &webView; });
  if (it == clearing_.end()) return;
  // The answer comes through a callback, never a wait on the main loop; the view stays in the
  // blanking list meanwhile, so the blanking time-out still ends a page that never answers.
  std::weak_ptr<DVAWebViewCacheSet*> alive = self_;
  std::weak_ptr<webkit::AdWebView> blanking = *it;
  webView.evaluateJavaScript("document.body.innerHTML", [alive, blanking](const webkit::JavaScriptResult& result) {
    auto self = alive.lock();
    auto view = blanking.lock();
    if (!self || !*self || !view) return;
    auto blanked = (*self)->stopClearing(*view);
    if (!blanked) return;
    // Both tests are needed: a failed evaluation must not pass for an empty body.
    if (result.ok && result.value.empty()) {
      (*self)->keep(std::move(blanked));
    } else {
      releaseLater(std::move(blanked));
    }
  });
}

void DVAWebViewCacheSet::webViewDidFailLoadWithError(webkit::AdWebView& webView,
                                                     const webkit::NavigationError&) {
  releaseLater(stopClearing(webView));
}

}  // namespace brimvale::ads
