#pragma once
// The web view that shows ad pages (creatives, the hidden core page, overlays, the in-app
// browser): every navigation is put to a delegate that may refuse it, pages come from an HTML
// string with a base URL or from a URL, and the app runs scripts in them.
//
// AdWebView is the seam: make() gives the WebKitGTK view; tests hand the ad code a scripted
// stand-in instead (tests/support/webkit/FakeAdWebView.h). Both are real widgets, so an ad
// view can place either in the view tree. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uikit/View.h"
#include "webkit/AdWebContext.h"
#include "webkit/WebView.h"

namespace brimvale::webkit {

// The phone's navigation type numbers, which the ad code compares.
enum class NavigationType : int {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

// A navigation the page or the app asked for.
struct URLRequest {
  std::string url;  // as WebKit normalised it; percent-escapes are kept
  // Request headers known when the navigation is decided. WebKit gives them only for loads the
  // app started (among them "User-Agent"), not for the page's own navigations.
  std::map<std::string, std::string> headers;
  // True for the main frame, false for a new window (window.open, target=_blank). Empty when
  // WebKit does not say, which is the case for every navigation the page starts itself: the
  // UI process is not told which frame navigates.
  std::optional<bool> mainFrame;
  // Names compared without regard to case; nothing when absent.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const;
};

// What evaluating a script gave: the result as text, or why it failed.
struct JavaScriptResult {
  bool ok = false;
  // Strings as they are; undefined and null as ""; other values as the page's String() gives
  // them (numbers "3", booleans "true").
  std::string value;
  std::string error;  // when !ok: the exception with file, line and column, or the time-out
};

class AdWebView;

// What a view showed, pixel by pixel: rows of `width` 32-bit pixels, `stride` bytes apart, each
// pixel premultiplied ARGB in the machine's byte order (cairo's ARGB32).
struct PixelSnapshot {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;
};

// Optional callbacks, on the main thread. The view holds its delegate without owning it.
class AdWebViewDelegate {
public:
  virtual ~AdWebViewDelegate() = default;
  // False refuses the navigation: it neither loads nor surfaces as a failure.
  virtual bool webViewShouldStartLoadWithRequestNavigationType(AdWebView& /*webView*/,
                                                               const URLRequest& /*request*/,
                                                               NavigationType /*type*/) {
    return true;
  }
  virtual void webViewDidStartLoad(AdWebView& /*webView*/) {}
  virtual void webViewDidFinishLoad(AdWebView& /*webView*/) {}
  // The main frame's load failed; `error.cancelled` when it was stopped or replaced.
  virtual void webViewDidFailLoadWithError(AdWebView& /*webView*/, const NavigationError& /*error*/) {}
  virtual void webViewContentSizeDidChange(AdWebView& /*webView*/, uikit::Size /*size*/) {}
};

class AdWebView : public uikit::View {
public:
  // Bound on stringByEvaluatingJavaScriptFromString's wait for the page.
  static constexpr std::chrono::milliseconds kSynchronousEvaluationTimeout{2000};
  // A web process that runs an ad page is asked, every quarter of this, whether it still answers
  // (a page in an endless loop holds every page of its process). One that has not answered for
  // this long is ended, with a line (once per view, through the ad pages' refusal log), and each
  // view whose page it ran fails its load, as after a crash (a page the app gave as HTML is not
  // shown again: it may be the one that stopped).
  // A process the engine ends for passing the ads' memory ceiling (webkit/AdWebContext.h) is
  // handled the same way, with a line of its own.
  static constexpr std::chrono::milliseconds kUnansweringProcessBound{10000};

  // A WebKitGTK view that keeps full timer rates while hidden or off screen. An ad page shares the
  // ads' web process; a landing page gets one of its own, in the landing pages' context
  // (webkit/AdWebContext.h).
  static std::unique_ptr<AdWebView> make(uikit::Rect frame, AdPageRole role = AdPageRole::Ad);

  ~AdWebView() override = default;

  void setDelegate(AdWebViewDelegate* delegate) { delegate_ = delegate; }
  AdWebViewDelegate* delegate() const { return delegate_; }

  // Loads `html` as if it came from `baseURL` (relative addresses and the origin follow it).
  virtual void loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
  virtual void loadRequest(const std::string& url) = 0;
  // A load with extra request headers (e.g. "Referer"); a stand-in drops the headers.
  virtual void loadRequestWithHeaders(const std::string& url, const std::map<std::string, std::string>& headers) {
    (void)headers;
    loadRequest(url);
  }
  virtual void stopLoading() = 0;
  virtual void reload() = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;
  virtual bool isLoading() const = 0;
  // The address of the main frame's current request ("" before any load).
  virtual std::string requestURL() const = 0;
  // The HTTP status of the main frame's last response; 0 when it had none (HTML from a string,
  // a non-HTTP address, nothing loaded yet) and from a load the app asks for until a page commits,
  // so that a check made meanwhile never judges the page that load replaces.
  virtual int mainFrameStatusCode() const = 0;
  // True from a load the app asks for until its page commits: what runs meanwhile is still the
  // page that load replaces.
  virtual bool awaitsCommit() const { return false; }

  // Runs `script` in the main frame; `completion` (may be empty) gets the outcome later. The page
  // chooses its result: its text is cut to kMaxEvaluationReplyBytes (webkit/ScriptInterception.h),
  // and without a completion none is sent back at all.
  virtual void evaluateJavaScript(const std::string& script,
                                  std::function<void(const JavaScriptResult&)> completion = {}) = 0;
  // Runs `script` and waits, at most kSynchronousEvaluationTimeout, for its result as text; ""
  // on an error or time-out. The wait turns the main loop, so other callbacks (delegate calls,
  // timers, script messages) may run before this returns. Only one such wait per view: a call
  // made while the view already waits (from one of those callbacks) returns "" at once, so a
  // page's messages can never stack waits on the main thread. The app's own code uses
  // evaluateJavaScript.
  virtual std::string stringByEvaluatingJavaScriptFromString(const std::string& script) = 0;

  // "" keeps WebKit's own.
  virtual void setCustomUserAgent(const std::string& userAgent) = 0;
  // While true the page's audio and video start only from the user's own action (a script's
  // play() without one is refused); false lets media play by themselves.
  virtual void setMediaPlaybackRequiresUserAction(bool required) { (void)required; }
  virtual bool mediaPlaybackRequiresUserAction() const { return false; }
  // A view that is not opaque draws no background of its own: the page shows what lies below.
  virtual void setOpaque(bool opaque) = 0;
  virtual bool isOpaque() const = 0;
  // Whether the user may scroll the page (the mouse wheel and touchpad); the page's own script
  // still may. On by default.
  void setScrollEnabled(bool enabled) { scrollEnabled_ = enabled; }
  bool isScrollEnabled() const { return scrollEnabled_; }

  // A PNG of what the view shows; nothing (with the reason) when there is nothing to take.
  virtual void snapshotPNG(
      std::function<void(std::optional<std::string> png, const std::string& error)> done) = 0;

  // The pixels of what the view shows; nothing (with the reason) when there is nothing to take.
  virtual void snapshotPixels(std::function<void(std::optional<PixelSnapshot> pixels, const std::string& error)> done) {
    if (done) done(std::nullopt, "this view cannot be drawn");
  }

  // True when the web process that showed the view's page has ended and the view has not loaded
  // since: it shows nothing, and its next load starts a web process of its own instead of using
  // the one the ad views share.
  virtual bool webProcessEnded() const { return false; }

  // The identifier of the page the view shows now, as the web process knows it (requests that
  // the web process hands over carry it); 0 for none.
  virtual std::uint64_t pageID() const { return 0; }

  // The WebKitGTK view, or nullptr for a stand-in.
  virtual WebKitWebView* native() const { return nullptr; }

protected:
  // A stand-in: a plain container widget.
  explicit AdWebView(uikit::Rect frame) : uikit::View(frame) {}
  AdWebView(GtkWidget* widget, uikit::Rect frame) : uikit::View(widget, frame, /*container=*/false) {}

private:
  AdWebViewDelegate* delegate_ = nullptr;
  bool scrollEnabled_ = true;
};

namespace detail {
// Replaces kUnansweringProcessBound for views whose page commits from now on (tests); zero or
// less restores it.
void setUnansweringProcessBound(std::chrono::milliseconds bound);
// Replaces kSynchronousEvaluationTimeout for waits that start from now on (tests); zero or less
// restores it.
void setSynchronousEvaluationTimeout(std::chrono::milliseconds timeout);
}  // namespace detail

// How ad code gets its web views; tests give one that makes stand-ins.
using AdWebViewFactory = std::function<std::unique_ptr<AdWebView>(uikit::Rect frame)>;

}  // namespace brimvale::webkit
