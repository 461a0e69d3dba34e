#pragma once
// What the built-in adapters share (beside the request made from a connector's facts): the
// passback rule, the address HTML creatives load from, and the pixel test that tells a drawn
// creative from an empty page.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/mediation/DVAMRequestAdditions.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdViewRenderedChecker.h"
#include "uikit/ViewController.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

// Whether the connector is a native-ad connector: the only kind an adapter may serve a native
// request for or hand a native ad to.
bool DVAMIsNativeAdConnector(const DVAMAdNetworkConnector& connector);
// The refusal of a native request through another kind of connector.
std::string DVAMNativeRequestThroughOtherConnectorMessage();

// A navigation that means "no ad": any URL of scheme "passback" (any case), or one on the
// passback address's host (any case) whose path equals the passback path give or take one
// trailing "/".
bool DVAMIsPassbackRequest(const std::string& url, const std::optional<std::string>& passbackURL);

// The origin ("scheme://host[:port]/") of the ad-serving host, which creatives of the ad exchange
// load from; "" when no ad host is set.
std::string DVAMAdExchangeBaseURL();

// ---- render check ----

// More checks than this that found nothing drawn end the wait (about 20 seconds at the period).
inline constexpr unsigned kDVAMRenderCheckLimit = 100;
inline constexpr double kDVAMRenderCheckInterval = 0.2;
// A page counts as drawn when less than this share of its pixels is background.
inline constexpr double kDVAMRenderedBackgroundShare = kDVARenderedBackgroundShare;

class DVAMWebViewRenderedCheckerDelegate {
public:
  virtual ~DVAMWebViewRenderedCheckerDelegate() = default;
  virtual void webViewIsRendered(webkit::AdWebView& webView, bool rendered) = 0;
};

// The web view to check, looked up at each check; nullptr once it is gone.
using DVAMWebViewSource = std::function<webkit::AdWebView*()>;

// One check: a snapshot of the web view, taken without its background, compared byte for byte
// with a transparent pixel. Main thread.
class DVAMWebViewRenderedChecker : public std::enable_shared_from_this<DVAMWebViewRenderedChecker> {
public:
  static std::shared_ptr<DVAMWebViewRenderedChecker> initWithWebViewDelegate(
      DVAMWebViewSource webView, std::weak_ptr<DVAMWebViewRenderedCheckerDelegate> delegate);
  DVAMWebViewRenderedChecker(DVAMWebViewSource webView, std::weak_ptr<DVAMWebViewRenderedCheckerDelegate> delegate)
      : webView_(std::move(webView)), delegate_(std::move(delegate)) {}

  // Asks for a snapshot and answers the delegate when it arrives, if the view is still the one
  // checked; nothing while detached, or while the previous snapshot is still being taken.
  void checkIsContentRenderedInWebView();
  // No further answers.
  void detach();

  // The share (0 to 1) of pixels whose premultiplied ARGB value is `argb`; 1 for an empty picture,
  // so that a view of no size never counts as drawn.
  static double percentOfSnapshotOfColor(const webkit::PixelSnapshot& pixels, std::uint32_t argb);
  static bool isRendered(const std::optional<webkit::PixelSnapshot>& pixels);

private:
  webkit::AdWebView* webView() const { return webView_ ? webView_() : nullptr; }

  DVAMWebViewSource webView_;
  std::weak_ptr<DVAMWebViewRenderedCheckerDelegate> delegate_;
  bool snapshotPending_ = false;
};

// A repeating render check on the main loop.
class DVAMRenderingTimer {
public:
  DVAMRenderingTimer() = default;
  DVAMRenderingTimer(const DVAMRenderingTimer&) = delete;
  DVAMRenderingTimer& operator=(const DVAMRenderingTimer&) = delete;
  ~DVAMRenderingTimer() { stop(); }
  // Replaces any check already running.
  void start(DVAMWebViewSource webView, std::weak_ptr<DVAMWebViewRenderedCheckerDelegate> delegate,
             double intervalSeconds);
  void stop();
  bool isRunning() const { return checker_ != nullptr; }

private:
  std::shared_ptr<DVAMWebViewRenderedChecker> checker_;
  std::shared_ptr<DVABlockTimer> timer_;
};

}  // namespace brimvale::ads
