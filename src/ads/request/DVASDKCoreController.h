#pragma once
// The road from an ad request to an ad URL or an ad: one process-wide controller keeps the hidden
// core page loaded (reloaded every hour, and after it let a request time out), numbers each request, calls the page's
// VAZA_getAd with the request's parameters as JSON and hands the page's answer, which arrives as a
// vmsg message, back to whoever asked, on the main thread. It also applies the settings the page
// pushes (the ad flag store).
//
// Never hang: a request the page does not answer within the answer time-out (flag
// "/deviri/ads/core_page_answer_timeout", seconds, default 10, counted from when the loaded page
// is asked; the page's own load is bounded by the core web view) ends with the public time-out
// error, and a request open while the page reloads ends with it at once; the asker is then let go.
// A request waiting for a load of the page that does not finish in time ends with that error too,
// and however the page behaves no request waits longer than both bounds together.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVACategories.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVANotification.h"
#include "ads/model/DVARequestError.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "dispatch/Dispatch.h"
#include "foundation/Value.h"

namespace brimvale::ads {

// Anything that asks the core page for an ad: the slot, the rewarded clip ad, the ad-URL adapter.
// requestParameters and setRequestID run on the controller's request queue; every other call on
// the main thread.
class DVASDKCoreControllerDelegate {
public:
  virtual ~DVASDKCoreControllerDelegate() = default;
  // Nothing when there is nothing to ask for (the asker then gets an internal error).
  virtual std::optional<foundation::Dictionary> requestParameters() = 0;
  // 0 a plain ad, 1 a banner, 2 an interstitial.
  virtual long requestedAdType() = 0;
  virtual void setRequestID(const std::string& requestID) = 0;
  virtual long LTRIdentifier() = 0;
  virtual void loadAdURLWithParameters(const DVANotificationParameters& parameters) = 0;
  virtual void loadAdHeaders(std::shared_ptr<DVAAd> ad, const std::optional<DVAHeaders>& headers) = 0;
  virtual void invalidJavaScriptRequest() = 0;
  virtual void failedJavaScriptFile() = 0;
  // The request ended without an answer: the page took too long, reloaded meanwhile, or the asker
  // gave no parameters.
  virtual void adRequestDidFailWithError(const DVARequestError& error) = 0;
};

class DVASDKCoreController : public DVASDKCoreWebViewNotification,
                             public DVASDKCoreVMSGHandlerDelegate,
                             public std::enable_shared_from_this<DVASDKCoreController> {
public:
  static constexpr std::uint64_t kRefreshIntervalMilliseconds = 3'600'000;
  static constexpr double kDefaultAnswerTimeoutSeconds = 10;

  static DVASDKCoreController& sharedInstance();
  static std::shared_ptr<DVASDKCoreController> sharedPointer();
  // A controller over its own core web view; `now` gives monotonic milliseconds (tests move it).
  static std::shared_ptr<DVASDKCoreController> make(std::shared_ptr<DVASDKCoreWebView> coreWebView,
                                                    std::function<std::uint64_t()> now = nullptr);
  ~DVASDKCoreController() override;

  // Starts one request; returns at once. Any thread.
  void buildAdURL(const std::shared_ptr<DVASDKCoreControllerDelegate>& delegate);

  std::shared_ptr<DVASDKCoreWebView> activeSDKCoreWebView() const;
  void setActiveSDKCoreWebView(std::shared_ptr<DVASDKCoreWebView> view);
  double radiviVazuSamplingInterval() const;
  void setRadiviVazuSamplingInterval(double seconds);
  double swipeToViewSamplingInterval() const;
  void setSwipeToViewSamplingInterval(double seconds);
  std::uint64_t radiviVazuUnloadCacheMaxSize() const;
  bool useNewWebViewsForRadiviVazuProcessing() const;
  // Requests sent to the page and not answered yet (request IDs), and requests waiting for it.
  std::vector<std::string> pendingRequestIDs() const;
  std::size_t waitingDelegateCount() const;

  // Radivi Vazu hand-out of core web views and the cache of views still monitoring ads.
  std::shared_ptr<DVASDKCoreWebView> SDKCoreWebViewForRadiviVazuProcessing();
  void finishedUsingSDKCoreWebViewForRadiviVazuProcessing(const std::shared_ptr<DVASDKCoreWebView>& view);
  void cacheRunningRadiviVazuWebView(const std::shared_ptr<DVASDKCoreWebView>& view);
  void removeFinishedRadiviVazuWebViews();
  // How the hand-out makes core web views (the shared controller: real ones).
  void setCoreWebViewMaker(std::function<std::shared_ptr<DVASDKCoreWebView>()> maker);

  // The JSON text of a request's parameters: JSON-safe, compact; "" when it cannot be written.
  static std::string adRequestParameterJSONFromParameters(const foundation::Dictionary& parameters);

  // ---- from the core web view and its message handler (main thread) ----
  void didFinishLoadingSDKCoreInSDKCoreWebView(DVASDKCoreWebView& view) override;
  void SDKCoreVMSGHandlerLoadAdURLWithRequestID(const std::string& requestID,
                                                const DVANotificationParameters& parameters) override;
  void SDKCoreVMSGHandlerLoadAdWithRequestID(const std::string& requestID,
                                             const foundation::Value& parameters) override;
  void SDKCoreVMSGHandlerDidReceiveInvalidAdWithRequestID(const std::string& requestID,
                                                          const DVANotificationParameters& parameters) override;
  void SDKCoreVMSGHandlerDidLoadSDKConstants(const DVANotificationParameters& constants) override;
  void SDKCoreVMSGHandlerDidReceiveSDKCoreUpdateNotification() override;

private:
  struct Ticket;
  DVASDKCoreController(std::shared_ptr<DVASDKCoreWebView> coreWebView, std::function<std::uint64_t()> now);
  void attach();
  void attemptToRefreshActiveWebViewSDKCore();
  void refreshActiveWebViewSDKCore();
  void observeSDKCoreWebViewForSDKCoreLoadRequestCompleted();
  void asynchronouslyRequestURLForDelegate(std::shared_ptr<Ticket> ticket);
  // Takes the open request with that ID (nothing when there is none).
  std::shared_ptr<Ticket> takeTicket(const std::string& requestID);
  // Ends the request with the time-out error after `seconds`, unless it has been answered or ended.
  void armAnswerTimeout(const std::shared_ptr<Ticket>& ticket, double seconds);
  // The flag "core_page_answer_timeout", else the default.
  static double answerTimeoutSeconds();
  void failTickets(std::vector<std::shared_ptr<Ticket>> tickets, const DVARequestError& error);

  // Runs `f` with lock_ held.
  template <class F>
  void locked(F&& f) const {
    std::lock_guard guard(lock_);
    f();
  }

  mutable std::mutex lock_;
  std::unique_ptr<dispatch::SerialQueue> requestURLQueue_;
  std::function<std::uint64_t()> now_;
  // Guarded by lock_, as is each ticket's `closed`.
  std::function<std::shared_ptr<DVASDKCoreWebView>()> makeCoreWebView_;
  std::vector<std::shared_ptr<Ticket>> pendingActiveWebViewLoadDelegates_;
  std::vector<std::shared_ptr<DVASDKCoreWebView>> radiviVazuSDKCoreWebViews_;
  std::uint64_t lastWebViewRefreshTimestamp_ = 0;
  std::uint64_t radiviVazuUnloadCacheMaxSize_ = 3;
  bool SDKCoreUpdateHandled_ = false;
  bool pageStoppedAnswering_ = false;  // a request sent to the page timed out unanswered
  std::shared_ptr<DVASDKCoreWebView> radiviVazuSDKCoreWebView_;
  bool useNewWebViewsForRadiviVazuProcessing_ = false;
  double radiviVazuSamplingInterval_ = 0.4;
  double swipeToViewSamplingInterval_ = 0;
  bool SDKConstantsNeedReload_ = true;
  std::shared_ptr<DVASDKCoreWebView> activeSDKCoreWebView_;
  std::vector<std::pair<std::string, std::shared_ptr<Ticket>>> pendingBuildAdURLDelegates_;
  // Owned by requestURLQueue_.
  std::uint64_t requestID_ = 1;
};

}  // namespace brimvale::ads
