/*
 * Recognises passback navigations, derives the address creatives load from, and runs the repeated
 * pixel check. The timer owns a checker and prompts it at each tick; the checker asks the current
 * view for a snapshot and gives the verdict to a weakly held delegate. Stopping the timer detaches
 * the checker, so a snapshot that arrives later is dropped.
 */
#include "ads/mediation/adapters/DVAMAdapterSupport.h"

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/mediation/DVAMAdNetworkConnectors.h"
#include "ads/render/DVAAdViewRenderedChecker.h"
#include "foundation/Url.h"

namespace brimvale::ads {

bool DVAMIsNativeAdConnector(const DVAMAdNetworkConnector& connector) {
  return connector.className() == kDVAMAdNetworkConnectorNativeAd;
}

std::string DVAMNativeRequestThroughOtherConnectorMessage() {
  return std::string("Connector used ") + kDVAMAdNetworkConnectorNativeAd + " isn't a valid connector for requesting native ad";
}

// ---- passback ----

bool DVAMIsPassbackRequest(const std::string& url, const std::optional<std::string>& passbackURL) {
  // The scheme alone is enough, so this holds even for an entry without a passback address.
  if (dva_isSchemeEqualToString(url, "passback", false)) return true;
  if (!passbackURL) return false;
  auto passback = foundation::Url::parse(*passbackURL);
  auto request = foundation::Url::parse(url);
  if (!passback || !request || passback->host.empty()) return false;
  // The query takes no part: for the passback path /none, a request on the same host for
  // /none/?x=1 matches and one for /none/more does not.
  return dva_isHostEqualToString(url, passback->host, false) &&
         dva_isEquivalentToURLString(passback->path, request->path);
}

std::string DVAMAdExchangeBaseURL() {
  auto host = foundation::Url::parse(DVAAdServerBaseURL());
  if (!host || host->host.empty()) return "";
  // Everything after the authority goes: creatives load from the host's root.
  host->user.clear();
  // Scheme, host and port are what stays: port 8443 with path /a/b?x#y keeps the port and ends in
  // a bare "/".
  host->password.clear();
  host->path.assign(1, '/');
  host->query.clear();
  host->hasQuery = false;
  host->fragment.clear();
  host->hasFragment = false;
  return host->toString();
}

// ---- render check ----

std::shared_ptr<DVAMWebViewRenderedChecker> DVAMWebViewRenderedChecker::initWithWebViewDelegate(
    DVAMWebViewSource webView, std::weak_ptr<DVAMWebViewRenderedCheckerDelegate> delegate) {
  return std::make_shared<DVAMWebViewRenderedChecker>(std::move(webView), std::move(delegate));
}

void DVAMWebViewRenderedChecker::detach() {
  webView_ = nullptr;
  delegate_.reset();
}

void DVAMWebViewRenderedChecker::checkIsContentRenderedInWebView() {
  auto* view = webView();
  // A tick during a pending snapshot is skipped, so the adapter's limit counts answers, not ticks.
  // At a 0.2 second period, snapshots taking 0.5 seconds come about 0.6 seconds apart, which
  // triples the wait.
  if (!view || delegate_.expired() || snapshotPending_) return;
  // Set before the request, so that an answer given from inside the call can still clear it.
  snapshotPending_ = true;
  std::weak_ptr<DVAMWebViewRenderedChecker> weak = weak_from_this();
  view->snapshotPixels([weak, view](std::optional<webkit::PixelSnapshot> pixels, const std::string&) {
    // This reference also keeps the checker alive when the delegate stops the timer from inside
    // its callback.
    auto self = weak.lock();
    if (!self) return;
    self->snapshotPending_ = false;
    auto delegate = self->delegate_.lock();
    // The answer counts only for the view still being checked.
    if (!delegate || self->webView() != view) return;
    delegate->webViewIsRendered(*view, isRendered(pixels));
  });
}

double DVAMWebViewRenderedChecker::percentOfSnapshotOfColor(const webkit::PixelSnapshot& pixels, std::uint32_t argb) {
  return DVAAdViewRenderedChecker::percentOfImageOfColor(pixels, argb);
}

bool DVAMWebViewRenderedChecker::isRendered(const std::optional<webkit::PixelSnapshot>& pixels) {
  return DVAAdViewRenderedChecker::isRendered(pixels);
}

void DVAMRenderingTimer::start(DVAMWebViewSource webView, std::weak_ptr<DVAMWebViewRenderedCheckerDelegate> delegate,
                               double intervalSeconds) {
  // The old checker is detached and the new one starts with no snapshot pending, so a slow
  // snapshot of the former view neither answers nor delays the new check.
  stop();
  checker_ = DVAMWebViewRenderedChecker::initWithWebViewDelegate(std::move(webView), std::move(delegate));
  std::weak_ptr<DVAMWebViewRenderedChecker> weak = checker_;
  timer_ = DVABlockTimer::scheduledTimerWithTimeInterval(intervalSeconds, true, 0, [weak](DVABlockTimer&) {
    if (auto checker = weak.lock()) checker->checkIsContentRenderedInWebView();
  });
}

void DVAMRenderingTimer::stop() {
  // Detached as well as released, because a snapshot callback in progress may still hold the
  // checker.
  if (checker_) checker_->detach();
  checker_.reset();
  if (timer_) timer_->invalidate();
  timer_.reset();
}

}  // namespace brimvale::ads
