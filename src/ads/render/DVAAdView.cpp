#include "ads/render/DVAAdView.h"

#include "ads/model/DVAAdURLStash.h"

#include <gtk/gtk.h>

#include <mutex>
#include <utility>
#include <vector>

#include "ads/core/DVAAdPageOrigin.h"
#include "ads/core/DVAAdWebData.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVABadAdReport.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAWebViewCacheSet.h"
#include "dispatch/Dispatch.h"
#include "foundation/Text.h"

namespace brimvale::ads {

namespace {

// More pending events than this while a page loads, and new ones are dropped.
constexpr std::size_t kMaxPendingEvents = 20;

std::atomic<bool> userAgentCapturedFlag{false};

// How ad pages keep their data, known before the first ad view is made.
[[maybe_unused]] const bool gAdWebDataKnown = (DVAInstallAdWebData(), true);

// Every ad view alive, so that a page can be traced back to the view that shows it. Looked up on
// the main thread, but a view held by an object that a worker releases last ends on that worker:
// the list has its lock, and it is never destroyed (views may still end while the process exits).
struct LiveAdViews {
  std::mutex lock;
  std::vector<DVAAdView*> views;
};
LiveAdViews& liveAdViews() {
  static auto* live = new LiveAdViews;
  return *live;
}

// The value the page's window.orientation reports for an interface orientation (1..4).
long pageOrientationFor(long orientation) {
  switch (orientation) {
    case 2: return 180;
    case 3: return 90;
    case 4: return -90;
    default: return 0;
  }
}

// The text as the inside of a single-quoted script string: a name from the ad or the server
// must stay one string, whatever quotes or line breaks it holds.
std::string singleQuotedScriptText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 end a line inside a script string.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// The web view fills the ad view whatever frame the ad view gets.
void DVAAdView::frameDidChange() {
  uikit::Rect frame = this->frame();
  uikit::Rect now = webView_->frame();
  if (now.width != frame.width || now.height != frame.height) {
    uikit::Rect bounds{0, 0, frame.width, frame.height};
    webView_->setFrame(bounds);
    if (videoContainer_) videoContainer_->setFrame(bounds);
  }
  // A zero video frame follows the view's size.
  if (videoPlayerLayer_) setNeedsLayout();
  // The finger held on the view was on it where it was: its end may never reach the view now.
  pointerCancelled();
}

struct DVAAdView::EventQueue {
  std::mutex mutex;
  bool suspended = true;
  std::vector<std::pair<std::string, foundation::Dictionary>> pending;
};

std::uint64_t DVAAdView::nextAdToken() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

std::unique_ptr<DVAAdView> DVAAdView::initWithFrame(uikit::Rect frame, webkit::AdWebViewFactory factory) {
  uikit::Rect bounds{0, 0, frame.width, frame.height};
  std::shared_ptr<webkit::AdWebView> webView = cachedWebView();
  if (webView) {
    webView->setFrame(bounds);
  } else {
    webView = factory ? factory(bounds) : webkit::AdWebView::make(bounds);
  }
  return std::unique_ptr<DVAAdView>(new DVAAdView(frame, std::move(webView)));
}

DVAAdView::DVAAdView(uikit::Rect frame, std::shared_ptr<webkit::AdWebView> webView)
    : uikit::View(frame),
      webView_(std::move(webView)),
      events_(std::make_shared<EventQueue>()),
      radiviVazuReporter_(std::make_unique<DVAAdViewRadiviVazuReporter>()),
      self_(std::make_shared<DVAAdView*>(this)),
      impressionTicketGestureRecognizer_([this] { handleGesture(); }),
      touchGestureRecognizer_(&DVADefaultVMSGHandler::recordTouch),
      videoContainer_(std::make_unique<uikit::View>(uikit::Rect{0, 0, frame.width, frame.height})) {
  webView_->setDelegate(this);
  adToken_ = nextAdToken();
  {
    std::lock_guard lock(liveAdViews().lock);
    liveAdViews().views.push_back(this);
  }
  // Children are drawn, and take input, in the order they were added: video below the page.
  addSubview(*videoContainer_);
  addSubview(*webView_);
  connectPointerInput();
  reset();
}

DVAAdView::~DVAAdView() {
  dropVideoPlayer();
  dropPrecachedCopies();
  DVAClickTrackerCollection::sharedInstance().forgetWaitingTrackersOfPage(adToken_);
  videoContainer_.reset();
  *self_ = nullptr;
  {
    std::lock_guard lock(liveAdViews().lock);
    std::erase(liveAdViews().views, this);
  }
  g_signal_handlers_disconnect_by_data(widget(), this);
  // The web view outlives this view in the cache.
  g_signal_handlers_disconnect_by_data(webView_->widget(), this);
  webView_->setDelegate(nullptr);
  setURLForView("");
  webView_->removeFromSuperview();
  cacheWebView(std::move(webView_));
}

void DVAAdView::reset() {
  // Ads draw over the game: no background of their own.
  setOpaque(false);
  // A creative's media may start by themselves (a banner may say otherwise).
  webView_->setMediaPlaybackRequiresUserAction(false);
}

void DVAAdView::configureAsBannerAdView() {
  webView_->setMediaPlaybackRequiresUserAction(DVAFlagStore::standard().boolean("banner_prevent_autoplay", false));
  // Shown once its ad turns out valid.
  setHidden(true);
}

void DVAAdView::configureAsInterstitialAdView() {}

// ---- loading ----

void DVAAdView::beginNewLoad() {
  ++loadsBegun_;
  // A press on the page shown until now was not on the ad that is coming.
  touched_ = false;
  pressLedger_->forget();
  // Nor is a finger held on it: its end may never come here.
  pointerCancelled();
  {
    std::lock_guard lock(events_->mutex);
    events_->pending.clear();
    events_->suspended = true;
  }
  // The old page's clip would go on playing, and telling the new page its times.
  dropVideoPlayer();
  // What the old ad precached and the trackers it left waiting were its own.
  dropPrecachedCopies();
  DVAClickTrackerCollection::sharedInstance().forgetWaitingTrackersOfPage(adToken_);
  adToken_ = nextAdToken();
}

bool DVAAdView::refuseOrigin(const std::string& url, bool asBase) {
  auto why = DVAAdPageBaseURLRefusal(url);
  if (!why) return false;
  refuseOnce("origin", std::string("Refused ") + (asBase ? "the base URL" : "the address") + " \"" + url +
                           "\" for an ad page: " + *why + ".");
  // The owner hears of a failed load, as of any page that could not be shown; the page shown
  // until now stays.
  webkit::NavigationError error;
  error.url = url;
  error.message = "An ad page may not have this origin: " + *why;
  dispatch::main().async([alive = std::weak_ptr<DVAAdView*>(self_), error] {
    auto self = alive.lock();
    if (!self || !*self) return;
    if (auto d = (*self)->delegate()) d->adViewDidFailLoadWithError(**self, error);
  });
  return true;
}

void DVAAdView::refuseOnce(const std::string& kind, const std::string& line) {
  if (refusalsLogged_.insert(kind).second) DVALogger::sharedInstance().logPublicMessage(line);
}

void DVAAdView::loadHTMLStringBaseURL(const std::string& html, const std::string& baseURL) {
  if (refuseOrigin(baseURL, /*asBase=*/true)) return;
  beginNewLoad();
  setURLForView(baseURL);
  webView_->loadHTMLString(html, baseURL);
}

void DVAAdView::loadRequest(const std::string& url) {
  if (refuseOrigin(url, /*asBase=*/false)) return;
  beginNewLoad();
  webView_->loadRequest(url);
}

void DVAAdView::loadRequestWithHeaders(const std::string& url, const std::map<std::string, std::string>& headers) {
  if (refuseOrigin(url, /*asBase=*/false)) return;
  beginNewLoad();
  webView_->loadRequestWithHeaders(url, headers);
}

void DVAAdView::setURLForView(const std::string& url) {
  // This is the only place the view's URL changes. The stash holds the view weakly: the alias
  // shares the lifetime of self_, which ends with the view.
  if (!URL_.empty()) DVAAdURLStash::remove(URL_);
  URL_ = url;
  if (!url.empty()) DVAAdURLStash::addForView(url, std::shared_ptr<uikit::View>(self_, static_cast<uikit::View*>(this)));
}

// ---- forwarders ----

std::string DVAAdView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  return webView_->stringByEvaluatingJavaScriptFromString(script);
}

void DVAAdView::evaluateJavaScript(const std::string& script) { webView_->evaluateJavaScript(script); }

void DVAAdView::contentTextWithCompletion(std::function<void(std::string text)> completion) {
  webView_->evaluateJavaScript(kDVAContentTextScript, [completion](const webkit::JavaScriptResult& result) {
    std::string text = result.ok ? result.value : std::string();
    DVARunOnMainThread([completion, text = std::move(text)] { completion(text); });
  });
}
void DVAAdView::goBack() { webView_->goBack(); }
void DVAAdView::goForward() { webView_->goForward(); }
void DVAAdView::stopLoading() { webView_->stopLoading(); }
void DVAAdView::reload() { webView_->reload(); }
bool DVAAdView::canGoBack() const { return webView_->canGoBack(); }
bool DVAAdView::canGoForward() const { return webView_->canGoForward(); }
bool DVAAdView::isLoading() const { return webView_->isLoading(); }
std::string DVAAdView::request() const { return webView_->requestURL(); }
bool DVAAdView::isOpaque() const { return webView_->isOpaque(); }
// The ad view's own widget draws no background; the web view's is the one that counts.
void DVAAdView::setOpaque(bool opaque) { webView_->setOpaque(opaque); }

// ---- web view delegate ----

bool DVAAdView::webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView&,
                                                                const webkit::URLRequest& request,
                                                                webkit::NavigationType type) {
  if (!userAgentCapturedFlag.load()) {
    auto agent = request.valueForHTTPHeaderField("User-Agent");
    if (agent && !agent->empty() && !userAgentCapturedFlag.exchange(true)) {
      DVADevice::sharedInstance().setUserAgentString(*agent);
    }
  }
  // Whoever the delegate is (or with none), no page of an ad view takes an origin that is not its
  // own to take. (Local files and unknown schemes the web view itself never loads.)
  if (auto why = DVAAdPageNavigationRefusal(request.url)) {
    refuseOnce("origin", "Refused a navigation of an ad page to \"" + request.url + "\": " + *why + ".");
    return false;
  }
  auto d = delegate();
  return d ? d->adViewShouldStartLoadWithRequestNavigationType(*this, request, type) : true;
}

void DVAAdView::webViewDidStartLoad(webkit::AdWebView&) {
  if (auto d = delegate()) d->adViewDidStartLoad(*this);
}

void DVAAdView::webViewDidFinishLoad(webkit::AdWebView&) {
  std::vector<std::pair<std::string, foundation::Dictionary>> ready;
  {
    std::lock_guard lock(events_->mutex);
    events_->suspended = false;
    ready.swap(events_->pending);
  }
  for (auto& [name, info] : ready) postJSNotification(name, info);
  // The delegate may let go of this view; nothing below may touch it then.
  std::weak_ptr<DVAAdView*> alive = self_;
  if (auto d = delegate()) d->adViewDidFinishLoad(*this);
  auto still = alive.lock();
  if (!still || !*still) return;
  // A one-point-high frame and back makes the page lay out again at the view's size.
  uikit::Rect bounds{0, 0, frame().width, frame().height};
  webView_->setFrame({0, 0, bounds.width, 1.0});
  webView_->setFrame(bounds);
}

void DVAAdView::webViewDidFailLoadWithError(webkit::AdWebView&, const webkit::NavigationError& error) {
  if (error.cancelled && !DVAFlagStore::standard().boolean("use_cancelled_url_error", false)) return;
  if (auto d = delegate()) d->adViewDidFailLoadWithError(*this, error);
}

void DVAAdView::webViewContentSizeDidChange(webkit::AdWebView&, uikit::Size size) {
  if (auto d = delegate()) d->adViewContentSizeDidChange(*this, size);
}

// ---- placement ----

void DVAAdView::didMoveToPlacement(const void* placement) {
  if (auto d = delegate()) d->adViewDidMoveToPlacement(*this, placement);
}

void DVAAdView::saveState() {
  if (savedState_) return;
  DVAAdViewState state;
  state.setSuperview(superview());
  state.delegate = delegate_;
  state.viewController = viewController_;
  state.frame = frame();
  savedState_ = std::move(state);
}

void DVAAdView::restoreState() {
  if (!savedState_) return;
  DVAAdViewState state = std::move(*savedState_);
  savedState_.reset();
  removeFromSuperview();
  setFrame(state.frame);
  if (uikit::View* superview = state.superview()) superview->addSubview(*this);
  delegate_ = std::move(state.delegate);
  viewController_ = std::move(state.viewController);
}

// ---- events to the creative ----

std::string DVAAdView::JSCommandForNotificationName(const std::string& name,
                                                    const std::optional<foundation::Dictionary>& userInfo) {
  std::string quoted = "'" + singleQuotedScriptText(name) + "'";
  if (!userInfo) return "VAZA_ReceiveMessage(" + quoted + ");";
  std::string json = dva_JSONStringPretty(*userInfo, /*pretty=*/false).value_or("");
  return "VAZA_ReceiveMessage(" + quoted + ", " + json + ");";
}

void DVAAdView::postJSNotification(const std::string& name,
                                   const std::optional<foundation::Dictionary>& userInfo) {
  std::string command = JSCommandForNotificationName(name, userInfo);
  std::weak_ptr<DVAAdView*> alive = self_;
  dispatch::main().async([alive, command = std::move(command)] {
    auto self = alive.lock();
    if (self && *self) (*self)->webView_->evaluateJavaScript(command);
  });
}

void DVAAdView::dispatchSDKEvent(const std::string& name, const foundation::Dictionary& parameters) {
  foundation::Dictionary info;
  info["version"] = DVARequest::sdkVersion();
  if (auto submodel = DVADevice::sharedInstance().deviceSubmodel()) info["device"] = *submodel;
  for (const auto& [key, value] : parameters) info[key] = value;
  {
    std::lock_guard lock(events_->mutex);
    if (events_->suspended) {
      if (events_->pending.size() < kMaxPendingEvents) events_->pending.emplace_back(name, std::move(info));
      return;
    }
  }
  postJSNotification(name, info);
}

void DVAAdView::executeJavaScriptAsynchronouslyFromString(const std::string& script) {
  webView_->evaluateJavaScript("setTimeout(function(){" + script + "}, 1);");
}

// ---- orientation ----

void DVAAdView::setHTMLWindowOrientationShouldDispatchOrientationChangeEvent(long orientation, bool dispatch) {
  if (orientation < 1 || orientation > 4 || orientation == orientation_) return;
  orientation_ = orientation;
  std::string script = "window.__defineGetter__('orientation',function(){return " +
                       std::to_string(pageOrientationFor(orientation)) + ";});";
  if (dispatch) {
    script +=
        "(function(){var event = document.createEvent('Events');event.initEvent('orientationchange', "
        "true, false);window.dispatchEvent(event);})();";
  }
  executeJavaScriptAsynchronouslyFromString(script);
}

void DVAAdView::forceRotateHTMLToOrientation(long orientation) {
  setHTMLWindowOrientationShouldDispatchOrientationChangeEvent(orientation, true);
}

void DVAAdView::didRotateToOrientation(long orientation) {
  setHTMLWindowOrientationShouldDispatchOrientationChangeEvent(orientation, false);
}

// ---- pointer input ----

namespace {

constexpr guint kAnyButtonMask = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;

// The handlers watch the web view's input and never consume it: the creative gets every event.
// While a finger is the pointer, button events are the toolkit's copies of that finger (the web
// view may pass a touch on to be emulated as a click): the finger is taken once, as a touch.
gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<DVAAdView*>(data);
  // Double and triple clicks repeat a press already seen.
  if (event->type == GDK_BUTTON_PRESS && !view->fingerIsDown()) view->pointerPressed({event->x, event->y}, event->time);
  return FALSE;
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<DVAAdView*>(data);
  if (!view->fingerIsDown()) view->pointerReleased({event->x, event->y}, event->time);
  return FALSE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* view = static_cast<DVAAdView*>(data);
  if ((event->state & kAnyButtonMask) && !view->fingerIsDown()) view->pointerMoved({event->x, event->y});
  return FALSE;
}

gboolean onGrabBroken(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DVAAdView*>(data)->pointerCancelled();
  return FALSE;
}

// A touchscreen's taps come as touch events, and a button press need not follow (the web view
// takes touches itself). Watched as the buttons are, and left to the page.
gboolean onTouch(GtkWidget*, GdkEventTouch* event, gpointer data) {
  using Phase = DVAAdView::TouchPhase;
  Phase phase;
  switch (event->type) {
    case GDK_TOUCH_BEGIN: phase = Phase::Began; break;
    case GDK_TOUCH_UPDATE: phase = Phase::Moved; break;
    case GDK_TOUCH_END: phase = Phase::Ended; break;
    case GDK_TOUCH_CANCEL: phase = Phase::Cancelled; break;
    default: return FALSE;
  }
  static_cast<DVAAdView*>(data)->touchInput(phase, event->sequence, {event->x, event->y}, event->time,
                                            event->emulating_pointer);
  return FALSE;
}

// An ad view moved elsewhere (an ad that expands on a touch) gets no end of the finger held on it.
void onAdViewParentSet(GtkWidget*, GtkWidget*, gpointer data) { static_cast<DVAAdView*>(data)->pointerCancelled(); }

}  // namespace

void DVAAdView::connectPointerInput() {
  GtkWidget* web = webView_->widget();
  gtk_widget_add_events(web, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK | GDK_TOUCH_MASK);
  g_signal_connect(web, "button-press-event", G_CALLBACK(&onButtonPress), this);
  g_signal_connect(web, "button-release-event", G_CALLBACK(&onButtonRelease), this);
  g_signal_connect(web, "motion-notify-event", G_CALLBACK(&onMotion), this);
  g_signal_connect(web, "grab-broken-event", G_CALLBACK(&onGrabBroken), this);
  g_signal_connect(web, "touch-event", G_CALLBACK(&onTouch), this);
  g_signal_connect(widget(), "parent-set", G_CALLBACK(&onAdViewParentSet), this);
}

void DVAAdView::pointerPressed(DVATouchLocation location, std::uint32_t timeMs) {
  // Only a navigation after a touch on the ad counts as the user's click.
  touched_ = true;
  pressLedger_->recordPress();
  if (++buttonsDown_ > 1) {
    impressionTicketGestureRecognizer_.touchesBegan(2);
    return;
  }
  lastLocation_ = location;
  impressionTicketGestureRecognizer_.reset();
  impressionTicketGestureRecognizer_.touchesBegan(1);
  touchGestureRecognizer_.touchesBegan(timeMs);
}

void DVAAdView::pointerMoved(DVATouchLocation location) {
  if (buttonsDown_ == 0) return;
  impressionTicketGestureRecognizer_.touchesMoved(location, lastLocation_);
  lastLocation_ = location;
}

void DVAAdView::pointerReleased(DVATouchLocation location, std::uint32_t timeMs) {
  // A release whose press went to another widget is none of ours.
  if (buttonsDown_ == 0 || --buttonsDown_ > 0) return;
  touchGestureRecognizer_.touchesEnded(timeMs, location);
  // Last: the recognised gesture opens a dialog.
  impressionTicketGestureRecognizer_.touchesEnded();
}

void DVAAdView::pointerCancelled() {
  touchSequence_ = nullptr;
  if (buttonsDown_ == 0) return;
  buttonsDown_ = 0;
  impressionTicketGestureRecognizer_.touchesCancelled();
}

void DVAAdView::touchInput(TouchPhase phase, const void* sequence, DVATouchLocation location, std::uint32_t timeMs,
                           bool emulatesPointer) {
  if (phase == TouchPhase::Began) {
    if (touchSequence_ && buttonsDown_ > 0) {
      // Another finger while the first is down is not taken. A touch the window system lets
      // drive the pointer begins with no other finger down (and a sequence beginning again has
      // ended): the held finger's end was lost, and it holds the view no longer.
      if (!emulatesPointer && sequence != touchSequence_) return;
      pointerCancelled();
    }
    touchSequence_ = sequence;
    pointerPressed(location, timeMs);
    return;
  }
  if (!touchSequence_ || sequence != touchSequence_) return;
  switch (phase) {
    case TouchPhase::Moved: pointerMoved(location); break;
    case TouchPhase::Ended:
      touchSequence_ = nullptr;
      pointerReleased(location, timeMs);
      break;
    case TouchPhase::Cancelled: pointerCancelled(); break;
    case TouchPhase::Began: break;
  }
}

void DVAAdView::handleGesture() {
  if (!showDebug_ || alertView()) return;
  bool hasText = !adDebugDialog_.empty();
  auto alert = uikit::AlertController::alertControllerWithTitle(
      "Debug Creative Info", hasText ? adDebugDialog_ : "Creative information is not available");
  alert->addAction({"OK", uikit::AlertActionStyle::Cancel, {}});
  if (hasText) {
    std::string text = adDebugDialog_;
    alert->addAction({"Copy", uikit::AlertActionStyle::Default, [text](const uikit::AlertAction&) {
                        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                                               static_cast<gint>(text.size()));
                      }});
    alert->addAction({"Report", uikit::AlertActionStyle::Default,
                      [text, page = guestPage()](const uikit::AlertAction&) { DVAReportBadAd(text, page); }});
  }
  // Above the window showing the ad; an off-screen window cannot be a dialog's parent.
  alert->present(dva_window(*this));
  alertView_ = alert;
}

std::shared_ptr<uikit::AlertController> DVAAdView::alertView() const {
  auto alert = alertView_.lock();
  return alert && alert->isPresented() ? alert : nullptr;
}

std::shared_ptr<DVAAdView> DVAAdView::adViewShowingPage(std::uint64_t pageID) {
  if (pageID == 0) return nullptr;
  std::lock_guard lock(liveAdViews().lock);
  for (DVAAdView* view : liveAdViews().views) {
    if (view->webView_->pageID() == pageID) return std::shared_ptr<DVAAdView>(view->self_, view);
  }
  return nullptr;
}

// ---- web view cache ----

DVAWebViewCacheSet& DVAAdView::webViewCache() {
  // Never destroyed: its web views are widgets, which must not go after GTK has.
  static auto* cache = new DVAWebViewCacheSet(DVAWebViewCacheSet::capacityFromFlags(DVAFlagStore::standard()));
  return *cache;
}

std::shared_ptr<webkit::AdWebView> DVAAdView::cachedWebView() { return webViewCache().anyObject(); }

void DVAAdView::cacheWebView(std::shared_ptr<webkit::AdWebView> webView) {
  webViewCache().addObject(std::move(webView));
}

bool DVAAdView::userAgentCaptured() { return userAgentCapturedFlag.load(); }
void DVAAdView::resetUserAgentCapturedForTesting() { userAgentCapturedFlag.store(false); }

}  // namespace brimvale::ads
