/*
 * Turns ad requests into JavaScript calls on a core page and routes the page's answers back to the
 * askers. buildAdURL wraps the asker in a Ticket, which waits for the page to load, joins the sent
 * list when requestURLQueue_ issues its command, and is taken out by the answer with its request
 * ID, a time-out, a reload or a failed load. Whoever sets the ticket's closed flag under the lock
 * reports the outcome, so no ticket is reported twice. Answers and failures reach the askers on
 * the main queue. The page also pushes SDK constants, and separate web views serve Radivi Vazu
 * work.
 */
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVAMediationHooks.h"

#include <algorithm>
#include <cinttypes>
#include <map>

#include "ads/core/DVAContent.h"
#include "ads/core/DVAJSON.h"
#include "ads/core/DVALTR.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVATiming.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "foundation/Lookup.h"
#include "ads/request/DVATokenDispenser.h"
#include "foundation/Text.h"

namespace brimvale::ads {

namespace {

constexpr const char* kLTRAction = "load_ad_ios";
constexpr const char* kRequestToURL = "rur_ios";
constexpr const char* kNetworkLoad = "nwl_ios";
constexpr const char* kAnswerTimeoutFlag = "core_page_answer_timeout";
// The Radivi Vazu unload cache keeps running views alive (each is a web process): a page-pushed
// size is taken only within these bounds.
constexpr std::int64_t kMaxUnloadCacheSize = 16;

std::shared_ptr<DVALTRTimeRecorder> recorder() {
  return DVALTR::sharedInstance().timeRecorderForAction(kLTRAction);
}

// Joins name and identifier so that requests with different identifiers are timed apart: "rur_ios"
// and 7 give "rur_ios7", and the rewarded ad's identifier, which is -1 as a long, gives
// "rur_ios-1".
std::string timingKey(const char* name, long identifier) { return name + std::to_string(identifier); }

}  // namespace

// One call of buildAdURL: the asker, held strongly until the page answers or the wait ends.
// The asker is let go when the ticket goes, which happens once its request is answered or ended.
struct DVASDKCoreController::Ticket {
  Ticket(std::shared_ptr<DVASDKCoreControllerDelegate> d, long identifier)
      : delegate(std::move(d)), LTRIdentifier(identifier) {}
  const std::shared_ptr<DVASDKCoreControllerDelegate> delegate;
  // Read once when the request starts, so that the timing is ended or cancelled under the same key
  // it was started with.
  const long LTRIdentifier;
  // The core page load the request was sent to; an answer can only come from that load.
  std::uint64_t pageLoad = 0;
  // Answered, timed out or cut off (guarded by the controller's lock): nothing more is done for it.
  bool closed = false;
};

DVASDKCoreController& DVASDKCoreController::sharedInstance() { return *sharedPointer(); }

std::shared_ptr<DVASDKCoreController> DVASDKCoreController::sharedPointer() {
  static std::shared_ptr<DVASDKCoreController> shared = [] {
    auto controller = make(DVASDKCoreWebView::make());
    controller->setCoreWebViewMaker([] { return DVASDKCoreWebView::make(); });
    return controller;
  }();
  return shared;
}

std::shared_ptr<DVASDKCoreController> DVASDKCoreController::make(std::shared_ptr<DVASDKCoreWebView> coreWebView,
                                                                 std::function<std::uint64_t()> now) {
  std::shared_ptr<DVASDKCoreController> controller(new DVASDKCoreController(std::move(coreWebView), std::move(now)));
  // Done here and not in the constructor, because weak_from_this() is empty until a shared_ptr
  // owns the object.
  controller->attach();
  return controller;
}

DVASDKCoreController::DVASDKCoreController(std::shared_ptr<DVASDKCoreWebView> coreWebView,
                                           std::function<std::uint64_t()> now)
    : requestURLQueue_(std::make_unique<dispatch::SerialQueue>("com.deviri.daraz.sdk-core-controller-url")),
      now_(now ? std::move(now) : [] { return DVAAbsoluteTime::absoluteTimeInMilliseconds(); }),
      activeSDKCoreWebView_(std::move(coreWebView)) {}

void DVASDKCoreController::attach() {
  activeSDKCoreWebView_->SDKCoreVMSGHandler()->setDelegate(weak_from_this());
}

DVASDKCoreController::~DVASDKCoreController() {
  // Queued blocks hold only weak references to the controller, so they can drain safely.
  requestURLQueue_.reset();
  if (activeSDKCoreWebView_) activeSDKCoreWebView_->removeObserver(this);
}

std::shared_ptr<DVASDKCoreWebView> DVASDKCoreController::activeSDKCoreWebView() const {
  std::shared_ptr<DVASDKCoreWebView> view;
  // The pointer is copied under the lock, so the caller's view stays alive even if another one is
  // made active meanwhile.
  locked([&] { view = activeSDKCoreWebView_; });
  return view;
}

void DVASDKCoreController::setActiveSDKCoreWebView(std::shared_ptr<DVASDKCoreWebView> view) {
  locked([&] { activeSDKCoreWebView_ = std::move(view); });
  activeSDKCoreWebView()->SDKCoreVMSGHandler()->setDelegate(weak_from_this());
}

double DVASDKCoreController::radiviVazuSamplingInterval() const {
  double value = 0;
  locked([&] { value = radiviVazuSamplingInterval_; });
  return value;
}

void DVASDKCoreController::setRadiviVazuSamplingInterval(double seconds) {
  locked([&] { radiviVazuSamplingInterval_ = seconds; });
}

double DVASDKCoreController::swipeToViewSamplingInterval() const {
  double value = 0;
  locked([&] { value = swipeToViewSamplingInterval_; });
  return value;
}

void DVASDKCoreController::setSwipeToViewSamplingInterval(double seconds) {
  locked([&] { swipeToViewSamplingInterval_ = seconds; });
}

std::uint64_t DVASDKCoreController::radiviVazuUnloadCacheMaxSize() const {
  std::uint64_t value = 0;
  locked([&] { value = radiviVazuUnloadCacheMaxSize_; });
  return value;
}

bool DVASDKCoreController::useNewWebViewsForRadiviVazuProcessing() const {
  bool value = false;
  locked([&] { value = useNewWebViewsForRadiviVazuProcessing_; });
  return value;
}

std::vector<std::string> DVASDKCoreController::pendingRequestIDs() const {
  std::vector<std::string> ids;
  locked([&] {
    for (const auto& entry : pendingBuildAdURLDelegates_) ids.push_back(entry.first);
  });
  return ids;
}

std::size_t DVASDKCoreController::waitingDelegateCount() const {
  std::size_t count = 0;
  locked([&] { count = pendingActiveWebViewLoadDelegates_.size(); });
  return count;
}

void DVASDKCoreController::setCoreWebViewMaker(std::function<std::shared_ptr<DVASDKCoreWebView>()> maker) {
  locked([&] { makeCoreWebView_ = std::move(maker); });
}

// ---- requests ----

void DVASDKCoreController::buildAdURL(const std::shared_ptr<DVASDKCoreControllerDelegate>& delegate) {
  if (!delegate) return;
  auto ticket = std::make_shared<Ticket>(delegate, delegate->LTRIdentifier());
  if (auto r = recorder()) r->startTimingVariableWithNameKey(kRequestToURL, timingKey(kRequestToURL, ticket->LTRIdentifier));
  // The ticket must be in the waiting list before the page is refreshed or observed, because
  // didFinishLoadingSDKCoreInSDKCoreWebView sends or fails just what it finds there.
  locked([&] { pendingActiveWebViewLoadDelegates_.push_back(ticket); });
  // The answer time-out starts once the page is asked (asynchronouslyRequestURLForDelegate): a
  // cold web process on a busy machine can take longer than the whole answer time just to load
  // the page, and the page's load has a bound of its own. Whatever the page does meanwhile
  // (reloading itself, again and again), the request ends within both bounds together.
  armAnswerTimeout(ticket, answerTimeoutSeconds() + activeSDKCoreWebView()->loadTimeoutSeconds());
  attemptToRefreshActiveWebViewSDKCore();
}

double DVASDKCoreController::answerTimeoutSeconds() {
  return DVAFlagStore::standard().interval(kAnswerTimeoutFlag, kDefaultAnswerTimeoutSeconds, kDVAPushedTimeoutLimits);
}

// A ticket gets up to two timers: one from buildAdURL covering page load and answer together, and
// one with the answer time alone once the page is asked. With an answer time of 10 s and a load
// bound of 20 s, the first fires 30 s after the call; if the page is asked after 4 s, the second
// ends the wait at 14 s. Neither is cancelled: a timer that fires late finds the ticket gone or
// closed and does nothing.
void DVASDKCoreController::armAnswerTimeout(const std::shared_ptr<Ticket>& ticket, double seconds) {
  auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  // Weak references, so that an answered ticket and its asker are not kept alive until the delay
  // has run out.
  dispatch::main().after(delay, [self = weak_from_this(), weakTicket = std::weak_ptr<Ticket>(ticket)] {
    auto s = self.lock();
    auto t = weakTicket.lock();
    if (!s || !t) return;
    bool open = false;
    s->locked([&] {
      if (t->closed) return;
      // Still waiting for the page, on its way to it, or sent and unanswered.
      t->closed = open = true;
      // A ticket found in neither list is held by a block on requestURLQueue_, which checks the
      // closed flag before it sends, so setting the flag is enough to stop it.
      auto& waiting = s->pendingActiveWebViewLoadDelegates_;
      if (auto it = std::find(waiting.begin(), waiting.end(), t); it != waiting.end()) {
        waiting.erase(it);
      }
      auto& sent = s->pendingBuildAdURLDelegates_;
      if (auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& e) { return e.second == t; });
          it != sent.end()) {
        sent.erase(it);
        // The page had the request and said nothing: it may be stuck, so the next request loads
        // it again rather than waiting on it until the hourly refresh.
        s->pageStoppedAnswering_ = true;
      }
    });
    if (!open) return;
    DVALogger::sharedInstance().logPublicMessage("The ad request timed out waiting for the core page.");
    s->failTickets({t}, DVARequestError::errorWithCode(kDVAErrorTimeout));
  });
}

// Callers must have closed the tickets and taken them out of the lists; this just cancels their
// timings and posts the error. The posted block holds the asker weakly, so one that its owner has
// released meanwhile is not called.
void DVASDKCoreController::failTickets(std::vector<std::shared_ptr<Ticket>> tickets, const DVARequestError& error) {
  for (auto& ticket : tickets) {
    if (auto r = recorder()) r->cancelTimingVariableWithNameKey(kRequestToURL, timingKey(kRequestToURL, ticket->LTRIdentifier));
    std::weak_ptr<DVASDKCoreControllerDelegate> weak = ticket->delegate;
    dispatch::main().async([weak, error] {
      if (auto d = weak.lock()) d->adRequestDidFailWithError(error);
    });
  }
}

void DVASDKCoreController::attemptToRefreshActiveWebViewSDKCore() {
  bool expired = false;
  std::shared_ptr<DVASDKCoreWebView> view;
  locked([&] {
    // The comparison is strict: a page exactly as old as the interval is still used. A page that
    // let a sent request time out counts as expired whatever its age.
    expired = (now_() - lastWebViewRefreshTimestamp_) > kRefreshIntervalMilliseconds || pageStoppedAnswering_;
    view = activeSDKCoreWebView_;
  });
  auto state = view->state();
  // Both branches make this controller an observer of the page, and the waiting tickets move on
  // when didFinishLoadingSDKCoreInSDKCoreWebView is called.
  if (state == kDVASDKCoreStateIdle || state == kDVASDKCoreStateFailed || expired) {
    refreshActiveWebViewSDKCore();
  } else {
    observeSDKCoreWebViewForSDKCoreLoadRequestCompleted();
  }
}

void DVASDKCoreController::refreshActiveWebViewSDKCore() {
  auto view = activeSDKCoreWebView();
  view->refreshSDKCoreAndNotifyObserver(shared_from_this());
  std::vector<std::shared_ptr<Ticket>> interrupted;
  // Just the tickets already sent are cut off. Those still waiting stay in their list, since the
  // new load can serve them. The constants are marked as due again because they are asked for once
  // per refreshed page.
  locked([&] {
    SDKConstantsNeedReload_ = true;
    pageStoppedAnswering_ = false;
    lastWebViewRefreshTimestamp_ = now_();
    // A reloaded page has forgotten what it was asked: those requests can no longer be answered.
    for (auto& entry : pendingBuildAdURLDelegates_) {
      entry.second->closed = true;
      interrupted.push_back(std::move(entry.second));
    }
    pendingBuildAdURLDelegates_.clear();
  });
  if (!interrupted.empty())
    failTickets(std::move(interrupted),
                DVARequestError::errorWithCodeCustomMessage(kDVAErrorTimeout,
                                                            "The ad request was cut off by a reload of the core page."));
}

void DVASDKCoreController::observeSDKCoreWebViewForSDKCoreLoadRequestCompleted() {
  activeSDKCoreWebView()->addObserverForOneTimeNotification(shared_from_this());
}

// Sorts the tickets under the lock by the state of the page, then sends and reports after the lock
// is released. A loaded page gets the waiting tickets, and those sent to an earlier load are cut
// off. A failed page ends both the waiting and the sent ones. In other states both lists stay as
// they are, and the controller goes on observing if anything waits.
void DVASDKCoreController::didFinishLoadingSDKCoreInSDKCoreWebView(DVASDKCoreWebView& view) {
  std::vector<std::shared_ptr<Ticket>> toSend, toFail, interrupted;
  bool stillWaiting = false;
  bool constantsDue = false;
  auto state = view.state();
  // A page that did not finish loading in time: its waiting requests end with the time-out error.
  const bool timedOut = state == kDVASDKCoreStateFailed && view.lastLoadTimedOut();
  auto pageLoad = view.loadCount();
  locked([&] {
    if (SDKConstantsNeedReload_ && state == kDVASDKCoreStateLoaded) constantsDue = true;
    if (state == kDVASDKCoreStateLoaded) {
      toSend = std::move(pendingActiveWebViewLoadDelegates_);
      // A moved-from vector is valid but its contents are unspecified; clearing it makes
      // stillWaiting below reliable.
      pendingActiveWebViewLoadDelegates_.clear();
    } else if (state == kDVASDKCoreStateFailed) {
      toFail = std::move(pendingActiveWebViewLoadDelegates_);
      pendingActiveWebViewLoadDelegates_.clear();
      for (auto& ticket : toFail) ticket->closed = true;
    }
    if (state == kDVASDKCoreStateLoaded || state == kDVASDKCoreStateFailed) {
      // Requests sent to an earlier load of the page (it navigated or reloaded since).
      auto& sent = pendingBuildAdURLDelegates_;
      for (auto it = sent.begin(); it != sent.end();) {
        // For example, with the page at load 4, a ticket sent to load 3 is cut off, while one sent
        // to load 4 keeps waiting for its answer.
        if (it->second->pageLoad != pageLoad || state == kDVASDKCoreStateFailed) {
          it->second->closed = true;
          interrupted.push_back(std::move(it->second));
          it = sent.erase(it);
        } else {
          ++it;
        }
      }
    }
    // While the page has never loaded, the refresh time is put back to 0, so that the next request
    // need not wait out the interval counted from an attempt that brought nothing.
    if (!view.hasSDKCoreLoadedAtLeastOnce()) lastWebViewRefreshTimestamp_ = 0;
    stillWaiting = !pendingActiveWebViewLoadDelegates_.empty();
  });
  // Enqueued before the waiting tickets are handed on, so the page gets the call for its constants
  // ahead of their ad requests.
  if (constantsDue) {
    foundation::Dictionary call{{"js", foundation::Value(DVARequest::sdkVersion())}};
    auto json = dva_JSONStringPretty(call, false).value_or("");
    view.enqueueJavaScriptCommand("VAZA_getSdkConstants(" + json + ");");
  }
  for (auto& ticket : toSend) asynchronouslyRequestURLForDelegate(std::move(ticket));
  if (timedOut && !toFail.empty()) {
    DVALogger::sharedInstance().logPublicMessage("The ad request timed out waiting for the core page.");
    failTickets(std::move(toFail), DVARequestError::errorWithCode(kDVAErrorTimeout));
    // Emptied so that the loop below, meant for loads that failed without timing out, does not
    // report these tickets a second time.
    toFail.clear();
  }
  for (auto& ticket : toFail) {
    std::weak_ptr<DVASDKCoreControllerDelegate> weak = ticket->delegate;
    dispatch::main().async([weak] {
      if (auto d = weak.lock()) d->failedJavaScriptFile();
    });
  }
  if (!interrupted.empty())
    failTickets(std::move(interrupted),
                DVARequestError::errorWithCodeCustomMessage(kDVAErrorTimeout,
                                                            "The ad request was cut off by a reload of the core page."));
  // The observer is good for one notification and has just been used up; without a new one the
  // remaining tickets would be left to their time-out.
  if (stillWaiting) observeSDKCoreWebViewForSDKCoreLoadRequestCompleted();
}

std::string DVASDKCoreController::adRequestParameterJSONFromParameters(const foundation::Dictionary& parameters) {
  // If the dictionary cannot be turned into JSON the result is empty, and the command becomes a
  // call without an argument, such as "VAZA_getAd();".
  return dva_JSONStringPretty(dva_JSONSafeDictionary(parameters), false).value_or("");
}

// Reads the parameters and issues the command on the serial queue, so tickets are sent in the
// order they were handed in and the main thread does not wait. The ticket can be closed by a
// time-out at any point on the way, so the flag is checked before the asker is called and again in
// the same locked step that lists the ticket.
void DVASDKCoreController::asynchronouslyRequestURLForDelegate(std::shared_ptr<Ticket> ticket) {
  requestURLQueue_->async([self = weak_from_this(), ticket] {
    auto s = self.lock();
    if (!s) return;
    // A request the answer time-out or a reload ended meanwhile is not asked for its parameters.
    bool closed = false;
    s->locked([&] { closed = ticket->closed; });
    if (closed) return;
    std::string requestID = std::to_string(s->requestID_++);
    // Must come before requestParameters(): the asker puts this ID among its parameters, and the
    // page's answer is matched to the ticket by it.
    ticket->delegate->setRequestID(requestID);
    auto parameters = ticket->delegate->requestParameters();
    if (!parameters) {
      // Nothing to send: the asker hears so instead of waiting for an answer that cannot come.
      bool open = false;
      // Reads and sets the flag in one locked step, so that either this block or the time-out
      // reports the failure, not both.
      s->locked([&] { open = !ticket->closed; ticket->closed = true; });
      if (!open) return;
      s->failTickets({ticket}, DVARequestError::errorWithCodeCustomMessage(
                                   kDVAErrorInternalError, "The ad request has no parameters to send."));
      return;
    }
    std::string json = adRequestParameterJSONFromParameters(*parameters);
    // The presence of the key decides, whatever its value.
    const char* function = parameters->count("deviri-ad-url-mediation") ? "VAZA_getAdapterLessMediationAd" : "VAZA_getAd";
    std::string command = std::string(function) + "(" + json + ");";
    std::shared_ptr<DVASDKCoreWebView> view;
    bool stillOpen = false;
    s->locked([&] {
      // The answer time-out may have ended the request meanwhile.
      stillOpen = !ticket->closed;
      view = s->activeSDKCoreWebView_;
      if (!stillOpen) return;
      // The load number is noted in the same locked step as the listing, so that a page-load
      // notification never sees a listed ticket without it and takes it for one sent to an earlier
      // load.
      ticket->pageLoad = view->loadCount();
      // Listed before the command is enqueued: an answer that came first would find no ticket and
      // be dropped.
      s->pendingBuildAdURLDelegates_.emplace_back(requestID, ticket);
    });
    if (!stillOpen) return;
    view->enqueueJavaScriptCommand(command);
    s->armAnswerTimeout(ticket, answerTimeoutSeconds());
  });
}

// Removes and closes the ticket in one locked step, so the caller alone may report its outcome.
// The result is null for an ID that is unknown, already answered, timed out or cut off; a second
// answer with the same ID is dropped that way.
std::shared_ptr<DVASDKCoreController::Ticket> DVASDKCoreController::takeTicket(const std::string& requestID) {
  std::shared_ptr<Ticket> ticket;
  locked([&] {
    auto& sent = pendingBuildAdURLDelegates_;
    auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& e) { return e.first == requestID; });
    if (it == sent.end()) return;
    ticket = std::move(it->second);
    ticket->closed = true;
    sent.erase(it);
  });
  return ticket;
}

// ---- answers from the page (main thread) ----

void DVASDKCoreController::SDKCoreVMSGHandlerLoadAdURLWithRequestID(const std::string& requestID,
                                                                    const DVANotificationParameters& parameters) {
  auto ticket = takeTicket(requestID);
  long identifier = ticket ? ticket->LTRIdentifier : 0;
  if (auto r = recorder()) r->endTimingVariableWithNameKey(kRequestToURL, timingKey(kRequestToURL, identifier));
  if (!ticket) return;
  // The ticket's strong hold on the asker ends with this method, while the answer is delivered in
  // a later block on the main queue. An asker that nobody else keeps is gone by then and hears
  // nothing.
  std::weak_ptr<DVASDKCoreControllerDelegate> weak = ticket->delegate;
  dispatch::main().async([weak, parameters] {
    auto d = weak.lock();
    if (!d) return;
    if (auto r = recorder()) r->startTimingVariableWithNameKey(kNetworkLoad, timingKey(kNetworkLoad, d->LTRIdentifier()));
    d->loadAdURLWithParameters(parameters);
  });
}

void DVASDKCoreController::SDKCoreVMSGHandlerLoadAdWithRequestID(const std::string& requestID,
                                                                 const foundation::Value& parameters) {
  auto ticket = takeTicket(requestID);
  if (!ticket) return;
  std::weak_ptr<DVASDKCoreControllerDelegate> weak = ticket->delegate;
  dispatch::main().async([weak, parameters] {
    auto d = weak.lock();
    if (!d) return;
    // Static, because fields is a reference: when the page's value is not a dictionary it must
    // refer to something that lasts.
    static const foundation::Dictionary kEmpty;
    const auto* dictionary = parameters.get<foundation::Dictionary>();
    const auto& fields = dictionary ? *dictionary : kEmpty;
    std::shared_ptr<DVAAd> ad;
    // The asker's type picks the class of the ad; the rewarded ad answers 2 and gets a
    // DVAInterstitialAd. An unlisted type leaves the ad null, and the asker is then called with a
    // null ad and no headers.
    switch (d->requestedAdType()) {
      case 0: ad = std::make_shared<DVAAd>(fields); break;
      case 1: ad = std::make_shared<DVABannerAd>(fields); break;
      case 2: ad = std::make_shared<DVAInterstitialAd>(fields); break;
      default: break;
    }
    if (ad && dictionary) {
      auto it = fields.find("is_mediation");
      bool mediation = false;
      if (it != fields.end()) {
        // The page may send the mark in different JSON types: true, 1 and 1.0 all count, as does a
        // text that boolValue takes as true. A missing key or another type means no mediation.
        if (auto* b = it->second.get<bool>()) mediation = *b;
        if (auto* i = it->second.get<std::int64_t>()) mediation = *i != 0;
        if (auto* x = it->second.get<double>()) mediation = *x != 0;
        if (auto* t = it->second.get<std::string>()) mediation = foundation::text::boolValue(*t);
      }
      if (mediation) {
        ad->setResponseType(kDVAAdResponseTypeMediation);
        // The two entries are added to the headers the ad already has, replacing entries under the
        // same names and keeping the rest.
        DVAHeaders headers = ad->responseHeaders().value_or(DVAHeaders{});
        headers["x-vaza-mediation"] = "1";
        headers["Content-Type"] = "application/json";
        ad->setResponseHeaders(headers);
      }
    }
    d->loadAdHeaders(ad, ad ? ad->responseHeaders() : std::nullopt);
  });
}

void DVASDKCoreController::SDKCoreVMSGHandlerDidReceiveInvalidAdWithRequestID(
    const std::string& requestID, const DVANotificationParameters& parameters) {
  std::string message = "Invalid Request.";
  if (auto it = parameters.find("errors"); it != parameters.end()) message += " " + it->second;
  // Logged before the ticket is looked up, so the message appears even for a request that has
  // already ended. With an "errors" text of "no size" it reads "Invalid Request. no size".
  DVALogger::sharedInstance().logPublicMessage(message);
  auto ticket = takeTicket(requestID);
  long identifier = ticket ? ticket->LTRIdentifier : 0;
  if (auto r = recorder()) r->cancelTimingVariableWithNameKey(kRequestToURL, timingKey(kRequestToURL, identifier));
  if (!ticket) return;
  std::weak_ptr<DVASDKCoreControllerDelegate> weak = ticket->delegate;
  dispatch::main().async([weak] {
    if (auto d = weak.lock()) d->invalidJavaScriptRequest();
  });
}

void DVASDKCoreController::SDKCoreVMSGHandlerDidLoadSDKConstants(const DVANotificationParameters& constants) {
  // A missing key gives nullopt, which the three path setters below receive as it is.
  auto value = [&](const char* key) -> std::optional<std::string> {
    const std::string* text = foundation::lookup(constants, key);
    return text ? std::optional(*text) : std::nullopt;
  };
  DVAMRAIDInterceptor::setBannerImplementationPath(value("mraid_banner_path"));
  DVAMRAIDInterceptor::setInterstitialImplementationPath(value("mraid_interstitial_path"));
  DVAMRAIDInterceptor::setExpandedBannerImplementationPath(value("mraid_expanded_banner_path"));

  if (auto size = value("radivi_vazu_unload_cache_size")) {
    std::int64_t n = foundation::text::integerValue(*size);
    // 0 leaves the current size alone. Other values are brought into 1 ... 16: -5 becomes 1, 8
    // stays 8 and 100 becomes 16.
    if (n != 0) {
      auto clamped = static_cast<std::uint64_t>(std::clamp<std::int64_t>(n, 1, kMaxUnloadCacheSize));
      locked([&] { radiviVazuUnloadCacheMaxSize_ = clamped; });
    }
  }
  bool useNew = foundation::text::boolValue(value("use_new_web_views_for_radivi_vazu").value_or(""));
  locked([&] { useNewWebViewsForRadiviVazuProcessing_ = useNew; });
  // Just the exact text "1" disallows; another text or a missing key allows, so each arrival of
  // the constants sets this anew.
  if (value("mraid_disable_redirect") == std::optional<std::string>("1"))
    DVAMRAIDInterceptor::disallow();
  else
    DVAMRAIDInterceptor::allow();

  // This constant is itself a JSON object written as text. Its numbers may be texts, integers or
  // doubles, so 2, 2.0 and "2" all give 2 seconds. A key that is missing or has another type, or a
  // constant that does not decode to an object, leaves the interval as it was.
  if (auto intervals = value("refresh_intervals")) {
    if (auto decoded = dva_decodedJSONObject(*intervals)) {
      if (const auto* d = decoded->get<foundation::Dictionary>()) {
        auto number = [&](const char* key) -> std::optional<double> {
          if (auto* s = foundation::lookupAs<std::string>(*d, key)) return foundation::text::doubleValue(*s);
          if (auto* i = foundation::lookupAs<std::int64_t>(*d, key)) return static_cast<double>(*i);
          if (auto* x = foundation::lookupAs<double>(*d, key)) return *x;
          return std::nullopt;
        };
        if (auto v = number("radivi_vazu_sampling_interval")) setRadiviVazuSamplingInterval(*v);
        if (auto v = number("swipe_to_view_sampling_interval")) setSwipeToViewSamplingInterval(*v);
      }
    }
  }
  if (auto update = DVAInstalledMediationHooks().updateAvailableAdapterNames) {
    // A JSON array of class names, or the names separated by commas.
    std::optional<std::vector<std::string>> names;
    if (auto text = value("adapter_class_names")) {
      // From here on the list exists, even if it stays empty. The hook can thus tell a missing
      // constant (nullopt) from one that names no adapters (an empty list).
      names.emplace();
      auto decoded = dva_decodedJSONObject(*text);
      if (const auto* list = decoded ? decoded->get<foundation::Array>() : nullptr) {
        for (const auto& element : *list) {
          if (const auto* name = element.get<std::string>()) names->push_back(*name);
        }
      } else {
        std::size_t start = 0;
        // For "A, ,B", of length 5: start 0 gives "A", start 2 gives a blank that trims to nothing
        // and is skipped, start 4 finds no comma, so end is 5 and "B" is taken; start becomes 6
        // and the loop stops. After a trailing comma start equals the length, which gives one more
        // empty name that is skipped too.
        while (start <= text->size()) {
          std::size_t end = std::min(text->find(',', start), text->size());
          auto name = foundation::text::trimWhitespace(std::string_view(*text).substr(start, end - start));
          if (!name.empty()) names->push_back(name);
          start = end + 1;
        }
      }
    }
    update(names);
  }
  DVAFlagStore::standard().storeConstants(constants);
  DVATokenDispenser::sharedInstance().refreshSignedInUser();
  // The tokenizer's ranges may have come with these constants.
  DVACharacterSets::sharedInstance().updateCharacterSets();
  // Cleared when the constants have arrived, not when they are asked for, so a page load that
  // completes in between asks for them again.
  locked([&] { SDKConstantsNeedReload_ = false; });
}

void DVASDKCoreController::SDKCoreVMSGHandlerDidReceiveSDKCoreUpdateNotification() {
  // The next call of SDKCoreWebViewForRadiviVazuProcessing then makes and loads a new view instead
  // of handing out the kept one.
  locked([&] { SDKCoreUpdateHandled_ = false; });
}

// ---- Radivi Vazu core web views ----

std::shared_ptr<DVASDKCoreWebView> DVASDKCoreController::SDKCoreWebViewForRadiviVazuProcessing() {
  removeFinishedRadiviVazuWebViews();
  std::shared_ptr<DVASDKCoreWebView> view;
  bool refresh = false;
  bool keep = false;
  std::function<std::shared_ptr<DVASDKCoreWebView>()> make;
  // The web view is made outside the lock.
  locked([&] {
    make = makeCoreWebView_ ? makeCoreWebView_ : [] { return DVASDKCoreWebView::make(); };
    // There are three cases. With the page's switch on, each call gets a new view that is not
    // kept, and a pending update stays pending. Otherwise the kept view is reused as it is if no
    // update is pending. Failing that, a new view is made, kept for later calls and loaded.
    if (useNewWebViewsForRadiviVazuProcessing_) {
      refresh = true;
      return;
    }
    if (SDKCoreUpdateHandled_ && radiviVazuSDKCoreWebView_) {
      view = radiviVazuSDKCoreWebView_;
    } else {
      keep = refresh = true;
    }
    SDKCoreUpdateHandled_ = true;
  });
  if (!view) view = make();
  if (keep) locked([&] { radiviVazuSDKCoreWebView_ = view; });
  // No observer is passed, since this controller has no tickets waiting for that load.
  if (refresh) view->refreshSDKCoreAndNotifyObserver(nullptr);
  return view;
}

void DVASDKCoreController::finishedUsingSDKCoreWebViewForRadiviVazuProcessing(
    const std::shared_ptr<DVASDKCoreWebView>& view) {
  // A view with nothing running is not cached, so it lives on just as long as someone else holds
  // it.
  if (view && view->isRadiviVazuRunning()) cacheRunningRadiviVazuWebView(view);
}

void DVASDKCoreController::cacheRunningRadiviVazuWebView(const std::shared_ptr<DVASDKCoreWebView>& view) {
  locked([&] {
    auto& cache = radiviVazuSDKCoreWebViews_;
    // The cache's shared pointer keeps a running view alive after its user has let it go. A view
    // already in the cache is not added again, as it would take up two places.
    if (std::find(cache.begin(), cache.end(), view) == cache.end()) cache.push_back(view);
  });
  removeFinishedRadiviVazuWebViews();
}

void DVASDKCoreController::removeFinishedRadiviVazuWebViews() {
  std::vector<std::shared_ptr<DVASDKCoreWebView>> dropped;
  locked([&] {
    std::vector<std::shared_ptr<DVASDKCoreWebView>> kept;
    auto& cache = radiviVazuSDKCoreWebViews_;
    // Walks from the newest to the oldest, so that the oldest running views go when the limit is
    // reached, and inserts at the front to restore the order. With a limit of 2 and A, B, C, D
    // cached, C being finished: D is kept, C dropped, B kept and A dropped as a third, which
    // leaves B, D.
    for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
      if ((*it)->isRadiviVazuRunning() && kept.size() < radiviVazuUnloadCacheMaxSize_)
        kept.insert(kept.begin(), *it);
      else
        dropped.push_back(*it);
    }
    cache = std::move(kept);
  });
  // Done after the lock is released, because finishedUsingSDKCoreWebViewForRadiviVazuProcessing
  // can take it again through cacheRunningRadiviVazuWebView.
  for (auto& view : dropped) {
    view->clearAllRadiviVazuInstances();
    finishedUsingSDKCoreWebViewForRadiviVazuProcessing(view);
  }
}

}  // namespace brimvale::ads
