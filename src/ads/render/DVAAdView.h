#pragma once
// The view that shows one creative: it owns the creative's web view, passes the web view's
// calls on to its delegate, and is the one road by which the ad code sends events to the
// creative's script ("VAZA_ReceiveMessage").
//
// Events either go at once (postJSNotification) or wait in the view's event queue until the
// page has loaded (dispatchSDKEvent); a new load drops the events meant for the old page.
// Main thread only, except postJSNotification and dispatchSDKEvent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVAContentHashing.h"
#include "ads/core/DVAPressLedger.h"
#include "ads/render/DVAAdViewGestureRecognizers.h"
#include "ads/render/DVAAdViewRadiviVazuReporter.h"
#include "ads/render/DVAVideoPlayer.h"
#include "avfoundation/MediaPlayer.h"
#include "foundation/Value.h"
#include "uikit/Alert.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVAAdView;
class DVARewardedClipAdVMSGHandlerDelegate;
class DVAWebViewCacheSet;

// What the ad view tells its delegate. Every method is optional.
class DVAAdViewDelegateProtocol {
public:
  virtual ~DVAAdViewDelegateProtocol() = default;
  // False refuses the navigation.
  virtual bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& /*adView*/,
                                                              const webkit::URLRequest& /*request*/,
                                                              webkit::NavigationType /*type*/) {
    return true;
  }
  virtual void adViewDidStartLoad(DVAAdView& /*adView*/) {}
  virtual void adViewDidFinishLoad(DVAAdView& /*adView*/) {}
  virtual void adViewDidFailLoadWithError(DVAAdView& /*adView*/,
                                          const webkit::NavigationError& /*error*/) {}
  virtual void adViewContentSizeDidChange(DVAAdView& /*adView*/, uikit::Size /*size*/) {}
  // `placement` identifies the public ad object now showing the view (nullptr for none).
  virtual void adViewDidMoveToPlacement(DVAAdView& /*adView*/, const void* /*placement*/) {}
};

// Where an ad view was before it moved into another container.
struct DVAAdViewState {
  // The container, held weakly: null once it is gone (a banner destroyed while its ad was away).
  uikit::View* superview() const { return superviewAlive.expired() ? nullptr : superviewPointer; }
  void setSuperview(uikit::View* view) {
    superviewPointer = view;
    superviewAlive = view ? view->lifetime() : std::weak_ptr<const void>();
  }
  uikit::View* superviewPointer = nullptr;
  std::weak_ptr<const void> superviewAlive;
  std::weak_ptr<DVAAdViewDelegateProtocol> delegate;
  std::weak_ptr<uikit::ViewController> viewController;
  uikit::Rect frame;
};

class DVAAdView : public uikit::View,
                  public DVAContentTextSource,
                  public DVAVideoPlayerDelegate,
                  private webkit::AdWebViewDelegate {
public:
  // Takes a blank web view from the shared cache when one is there, else makes one with
  // `factory` (the WebKitGTK view when empty).
  static std::unique_ptr<DVAAdView> initWithFrame(uikit::Rect frame,
                                                  webkit::AdWebViewFactory factory = {});
  ~DVAAdView() override;

  // Back to the look every ad starts with (transparent, scrolling on, media free to start).
  void reset();
  // Hidden until its ad turns out valid; its media start only at the user's action when the ad
  // host's flag "banner_prevent_autoplay" says so.
  void configureAsBannerAdView();
  void configureAsInterstitialAdView();

  // ---- loading ----
  // Drops the pending events and holds new ones until this load finishes.
  void loadHTMLStringBaseURL(const std::string& html, const std::string& baseURL);
  void loadRequest(const std::string& url);
  void loadRequestWithHeaders(const std::string& url, const std::map<std::string, std::string>& headers);
  // How many loads the view has begun: a new count is a new ad.
  std::uint64_t loadsBegun() const { return loadsBegun_; }
  // The ad the view shows, unique in the process: a new load takes a new one. What is counted per
  // ad (its pages' trackers) is counted under it, and forgotten when the ad goes.
  std::uint64_t adToken() const { return adToken_; }
  // The number the HTTP client counts the ad's guest requests under (HttpRequest::guestPage), so
  // that one ad's hung lookups and waiting requests never hold the next ad's turns: its token, kept
  // apart from the web engine's page numbers, under which a page's own script requests count.
  std::uint64_t guestPage() const { return guestPageOf(adToken_); }
  // A number of the same kind for requests that are no ad's yet (a slot's ad URL), unique in the
  // process.
  static std::uint64_t newGuestPage() { return guestPageOf(nextAdToken()); }
  static std::uint64_t guestPageOf(std::uint64_t token) { return token | (std::uint64_t{1} << 63); }
  // The page URL last recorded for this view.
  const std::string& URL() const { return URL_; }
  void setURLForView(const std::string& url);

  // ---- forwarders to the web view ----
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script);
  // Runs `script` in the page without waiting for it; the result is dropped. What the app runs in
  // an ad page goes this way: a wait would turn the main loop inside a page's own message.
  void evaluateJavaScript(const std::string& script);
  // The page's visible text for content hashing, read without blocking the main loop.
  void contentTextWithCompletion(std::function<void(std::string text)> completion) override;
  void goBack();
  void goForward();
  void stopLoading();
  void reload();
  bool canGoBack() const;
  bool canGoForward() const;
  bool isLoading() const;
  // The main frame's current request URL.
  std::string request() const;
  bool isOpaque() const;
  void setOpaque(bool opaque);
  // Whether the user may scroll the creative's page (each ad says so).
  void setScrollEnabled(bool enabled) { webView_->setScrollEnabled(enabled); }
  bool isScrollEnabled() const { return webView_->isScrollEnabled(); }
  webkit::AdWebView& webView() { return *webView_; }

  // ---- delegate and placement ----
  std::shared_ptr<DVAAdViewDelegateProtocol> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAAdViewDelegateProtocol> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<uikit::ViewController> viewController() const { return viewController_.lock(); }
  void setViewController(std::weak_ptr<uikit::ViewController> controller) {
    viewController_ = std::move(controller);
  }
  // Told of the rewarded creative's "reward" messages (the interstitial that shows it).
  std::shared_ptr<DVARewardedClipAdVMSGHandlerDelegate> rewardedClipAdVMSGHandlerDelegate() const {
    return rewardedClipAdVMSGHandlerDelegate_.lock();
  }
  void setRewardedClipAdVMSGHandlerDelegate(std::weak_ptr<DVARewardedClipAdVMSGHandlerDelegate> delegate) {
    rewardedClipAdVMSGHandlerDelegate_ = std::move(delegate);
  }
  void didMoveToPlacement(const void* placement);
  void saveState();
  // Back into the saved container at the saved frame; when that container has gone, the view
  // only leaves where it is.
  void restoreState();
  const std::optional<DVAAdViewState>& savedState() const { return savedState_; }

  // Set when a touch reached the ad since its ad started to load; read by the click logic.
  bool touched() const { return touched_; }
  void setTouched(bool touched) { touched_ = touched; }
  // The player's presses on this view and what they were spent on: every action that needs one
  // asks here, whichever opener serves the view (a full-screen controller takes the view over with
  // an opener of its own, and one press still gives it one thing). A new load forgets the press.
  DVAPressLedger& pressLedger() { return *pressLedger_; }
  // A native ad's page runs in this view, hidden, while the player sees and presses the ad in a
  // view of the publisher's: the press there names that view, and what the page then asks to show
  // or open is judged by whether it is on screen. Null when no such press named one, or the view
  // has gone since (hasPublisherView() still says one was named).
  uikit::View* publisherView() const { return publisherViewAlive_.expired() ? nullptr : publisherView_; }
  bool hasPublisherView() const { return hasPublisherView_; }
  void setPublisherView(uikit::View* view) {
    publisherView_ = view;
    publisherViewAlive_ = view ? view->lifetime() : std::weak_ptr<const void>();
    hasPublisherView_ = view != nullptr;
  }
  const std::string& adDebugDialog() const { return adDebugDialog_; }
  void setAdDebugDialog(std::string text) { adDebugDialog_ = std::move(text); }
  bool showDebug() const { return showDebug_; }
  void setShowDebug(bool show) { showDebug_ = show; }

  // Hands the visibility reports to the creative when it asks for them.
  DVAAdViewRadiviVazuReporter& radiviVazuReporter() { return *radiviVazuReporter_; }

  // ---- pointer input ----
  // The web view's pointer events arrive here (GTK event times in milliseconds; 0 when
  // unknown). A held mouse button is one finger on the ad; a second button is a second finger.
  void pointerPressed(DVATouchLocation location, std::uint32_t timeMs);
  void pointerMoved(DVATouchLocation location);
  void pointerReleased(DVATouchLocation location, std::uint32_t timeMs);
  void pointerCancelled();
  // The web view's touchscreen events (`sequence` tells one finger's touch from another's;
  // `emulatesPointer` as GDK marks a touch). A touch is a press as a button is: the first finger
  // down is one held button until it lifts or is cancelled, and other fingers meanwhile are not
  // taken. A finger whose end never comes holds the view only until the view moves or gets a new
  // frame, a new ad loads, or a touch begins that drives the pointer (no other finger is down).
  enum class TouchPhase { Began,
                          Moved,
                          Ended,
                          Cancelled };
  void touchInput(TouchPhase phase, const void* sequence, DVATouchLocation location, std::uint32_t timeMs,
                  bool emulatesPointer = false);
  // True while a finger is down as the pointer.
  bool fingerIsDown() const { return touchSequence_ && buttonsDown_ > 0; }
  const DVAImpressionTicketGestureRecognizer& impressionTicketGestureRecognizer() const {
    return impressionTicketGestureRecognizer_;
  }
  // The zigzag was recognised: shows the "Debug Creative Info" dialog when showDebug().
  void handleGesture();
  // The debug dialog while it is shown, else null.
  std::shared_ptr<uikit::AlertController> alertView() const;

  // ---- events to the creative ----
  // "VAZA_ReceiveMessage('name');" or, with user info, "VAZA_ReceiveMessage('name', {json});".
  static std::string JSCommandForNotificationName(const std::string& name,
                                                  const std::optional<foundation::Dictionary>& userInfo);
  // Sends the event at once (on the main loop). Any thread.
  void postJSNotification(const std::string& name,
                          const std::optional<foundation::Dictionary>& userInfo);
  // Queues the event, with "version" and "device" added, until the page has loaded. Any thread.
  void dispatchSDKEvent(const std::string& name, const foundation::Dictionary& parameters);
  // Runs `script` later in the page's own event loop.
  void executeJavaScriptAsynchronouslyFromString(const std::string& script);

  // ---- orientation ----
  // The interface orientation last announced to the page (1..4; 0 = none yet).
  long orientation() const { return orientation_; }
  void setHTMLWindowOrientationShouldDispatchOrientationChangeEvent(long orientation, bool dispatch);
  void forceRotateHTMLToOrientation(long orientation);
  void didRotateToOrientation(long orientation);

  // ---- native video ----
  // The creative's video plays in a view under the web view (which draws no background where the
  // page has none), at the frame the creative asked for; the zero rectangle fills the ad view.
  DVAVideoPlayer* videoPlayer() const { return videoPlayer_.get(); }
  avfoundation::PlayerLayer* videoPlayerLayer() const { return videoPlayerLayer_.get(); }
  uikit::Rect cachedVideoPlayerFrame() const { return cachedVideoPlayerFrame_; }
  void setCachedVideoPlayerFrame(uikit::Rect frame) { cachedVideoPlayerFrame_ = frame; }
  // Makes the player on first use and gives it `url` ("" for none yet): the ad's own precached
  // copy of it when it has one, else the URL itself.
  void setUpVideoPlayerWithURL(const std::string& url);
  // What the current ad precached, by the URL it asked for: `holder` keeps the app's copy (and
  // deletes it when let go); `file` is where the copy is, empty until it is complete. The page is
  // never told where. A copy is its ad's own: a new load and the view's end let go of them all.
  void keepPrecachedCopy(const std::string& url, std::shared_ptr<const void> holder, std::filesystem::path file = {});
  void dropPrecachedCopy(const std::string& url);
  void dropPrecachedCopies();
  // The complete copy of `url`, or nothing.
  std::optional<std::filesystem::path> precachedFileForURL(const std::string& url) const;
  // Stops the player and drops it with its view and frame: the video belongs to the page that
  // asked for it, so every new load does this first.
  void dropVideoPlayer();
  // Only once the video's view exists.
  void setVideoPlayerFrame(uikit::Rect frame);
  void hideVideo();
  void showVideo();
  // Turns the video about its centre, clockwise.
  void rotateVideoToDegrees(double degrees);
  // Lays the view out again on a later main-loop turn (once, however often it is asked).
  void setNeedsLayout();
  // Puts the video at the creative's frame.
  void layoutSubviews();

  // DVAVideoPlayerDelegate
  void playerDidCreateAVPlayer(DVAVideoPlayer& player, avfoundation::MediaPlayer& avPlayer) override;
  void playerDidCacheFileAtURL(DVAVideoPlayer& player, const std::string& url) override;

  // The ad view whose web view shows the page `pageID` (webkit::AdWebView::pageID()), or null.
  // Main thread.
  static std::shared_ptr<DVAAdView> adViewShowingPage(std::uint64_t pageID);

  // ---- the shared cache of blank web views ----
  static DVAWebViewCacheSet& webViewCache();
  // A blank web view from the cache, or null.
  static std::shared_ptr<webkit::AdWebView> cachedWebView();
  static void cacheWebView(std::shared_ptr<webkit::AdWebView> webView);

  // Whether a User-Agent has been taken from a web view's request for DVADevice (once per
  // process). Tests reset it.
  static bool userAgentCaptured();
  static void resetUserAgentCapturedForTesting();

protected:
  // The web view follows this view's frame.
  void frameDidChange() override;
  // For views with a web view of their own (the in-app browser's page).
  DVAAdView(uikit::Rect frame, std::shared_ptr<webkit::AdWebView> webView);

private:
  // webkit::AdWebViewDelegate
  bool webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView& webView,
                                                       const webkit::URLRequest& request,
                                                       webkit::NavigationType type) override;
  void webViewDidStartLoad(webkit::AdWebView& webView) override;
  void webViewDidFinishLoad(webkit::AdWebView& webView) override;
  void webViewDidFailLoadWithError(webkit::AdWebView& webView,
                                   const webkit::NavigationError& error) override;
  void webViewContentSizeDidChange(webkit::AdWebView& webView, uikit::Size size) override;

  // The pending events, shared with blocks queued from other threads.
  struct EventQueue;

  void beginNewLoad();
  static std::uint64_t nextAdToken();
  void connectPointerInput();
  // True (logged once, the delegate told of a failed load) when `url` may not be an ad page's
  // origin (DVAAdPageBaseURLRefusal).
  bool refuseOrigin(const std::string& url, bool asBase);
  // Logs `line` unless a refusal of `kind` was logged for this view already.
  void refuseOnce(const std::string& kind, const std::string& line);

  std::shared_ptr<webkit::AdWebView> webView_;
  std::shared_ptr<EventQueue> events_;
  std::unique_ptr<DVAAdViewRadiviVazuReporter> radiviVazuReporter_;
  // Lets blocks queued on the main loop find out whether the view is still there.
  std::shared_ptr<DVAAdView*> self_;
  std::string URL_;
  std::optional<DVAAdViewState> savedState_;
  std::weak_ptr<DVAAdViewDelegateProtocol> delegate_;
  std::weak_ptr<uikit::ViewController> viewController_;
  std::weak_ptr<DVARewardedClipAdVMSGHandlerDelegate> rewardedClipAdVMSGHandlerDelegate_;
  std::string adDebugDialog_;
  long orientation_ = 0;
  bool touched_ = false;
  std::uint64_t loadsBegun_ = 0;
  std::uint64_t adToken_ = 0;
  struct PrecachedCopy {
    std::shared_ptr<const void> holder;
    std::filesystem::path file;
  };
  std::map<std::string, PrecachedCopy> precachedCopies_;
  std::unique_ptr<DVAPressLedger> pressLedger_ = std::make_unique<DVAPressLedger>();
  uikit::View* publisherView_ = nullptr;
  std::weak_ptr<const void> publisherViewAlive_;
  bool hasPublisherView_ = false;
  bool showDebug_ = true;
  DVAImpressionTicketGestureRecognizer impressionTicketGestureRecognizer_;
  DVAAdViewTouchGestureRecognizer touchGestureRecognizer_;
  int buttonsDown_ = 0;
  // The finger taken as the pointer while it is down (null: none).
  const void* touchSequence_ = nullptr;
  DVATouchLocation lastLocation_;
  std::weak_ptr<uikit::AlertController> alertView_;
  // Holds the video's view under the web view, so the web view never has to be moved for it.
  std::unique_ptr<uikit::View> videoContainer_;
  std::unique_ptr<DVAVideoPlayer> videoPlayer_;
  std::unique_ptr<avfoundation::PlayerLayer> videoPlayerLayer_;
  uikit::Rect cachedVideoPlayerFrame_;
  bool layoutPending_ = false;
  std::set<std::string> refusalsLogged_;
};

}  // namespace brimvale::ads
