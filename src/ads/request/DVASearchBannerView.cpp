#include "ads/request/DVASearchBannerView.h"

#include <cstdlib>
#include <string_view>

#include <gtk/gtk.h>

#include "ads/core/DVAAdPageOrigin.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAAdSize.h"
#include "ads/model/DVARequestError.h"
#include "dispatch/Dispatch.h"
#include "uikit/Application.h"

namespace brimvale::ads {

namespace {

// True when `text` starts with `prefix`, the scheme before the prefix's ':' in any letter case:
// "VMSG://adResized" is the page's message as much as "vmsg://adResized".
bool beginsWith(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  const auto colon = prefix.find(':');
  const std::size_t scheme = colon == std::string_view::npos ? 0 : colon;
  return g_ascii_strncasecmp(text.data(), prefix.data(), scheme) == 0 &&
         text.compare(scheme, prefix.size() - scheme, prefix.substr(scheme)) == 0;
}

gboolean onButtonPress(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<DVADynamicHeightSearchBannerView*>(data)->pressLedger().recordPress();
  return FALSE;
}

// A touchscreen's tap comes as a touch, never as a button press: a finger put down is a press.
gboolean onTouch(GtkWidget*, GdkEventTouch* event, gpointer data) {
  if (event->type == GDK_TOUCH_BEGIN) static_cast<DVADynamicHeightSearchBannerView*>(data)->pressLedger().recordPress();
  return FALSE;
}

}  // namespace

// ---- DVADynamicHeightSearchBannerView ----

DVADynamicHeightSearchBannerView::DVADynamicHeightSearchBannerView(uikit::Rect frame, webkit::AdWebViewFactory factory)
    : uikit::View(frame) {
  uikit::Rect webFrame{0, 0, frame.width, 0};
  adWebView_ = factory ? factory(webFrame) : webkit::AdWebView::make(webFrame);
  adWebView_->setDelegate(this);
  // Tapped links take the opener's road; its launcher hands web pages to the banner. Both live
  // as long as this view.
  opener_ = std::make_unique<DVAOpener>();
  opener_->setPressLedger(pressLedger_);
  opener_->setURLLauncher([this](const std::string& url) {
    auto d = delegate_.lock();
    return d && d->bannerViewDidReceiveLandingPageURL(*this, url);
  });
  addSubview(*adWebView_);
  gtk_widget_add_events(adWebView_->widget(), GDK_BUTTON_PRESS_MASK | GDK_TOUCH_MASK);
  g_signal_connect(adWebView_->widget(), "button-press-event", G_CALLBACK(&onButtonPress), this);
  g_signal_connect(adWebView_->widget(), "touch-event", G_CALLBACK(&onTouch), this);
}

DVADynamicHeightSearchBannerView::~DVADynamicHeightSearchBannerView() {
  g_signal_handlers_disconnect_by_data(adWebView_->widget(), this);
  if (loadTimer_) loadTimer_->invalidate();
  adWebView_->setDelegate(nullptr);
  adWebView_->stopLoading();
}

void DVADynamicHeightSearchBannerView::loadRequest(const DVARequest* request) {
  auto search = dynamic_cast<const DVADynamicHeightSearchRequest*>(request);
  if (!search) {
    dispatch::main().async([alive = lifetime(), this] {
      if (alive.expired()) return;
      failWithError(dva_errorWithCode(12, std::string("Unexpected request type while expecting a request of type: ") +
                                              DVADynamicHeightSearchRequest::kClassName));
    });
    return;
  }
  adState_ = kLoading;
  announced_ = false;
  pressLedger_->forget();
  auto url = search->dynamicHeightSearchRequestURLWithAdUnitID(adUnitID_);
  if (!url) {
    // Without a search host there is nothing to load; say so rather than wait for a page.
    dispatch::main().async([alive = lifetime(), this] {
      if (alive.expired()) return;
      failWithError(dva_errorWithCode(1, std::string("No ads are available")));
    });
    return;
  }
  // The search page is an ad page like any other: it never takes the game's origin or a loopback
  // service's.
  if (auto why = DVAAdPageBaseURLRefusal(*url)) {
    DVALogger::sharedInstance().logPublicMessage("Refused the search banner's address \"" + *url + "\": " + *why + ".");
    dispatch::main().async([alive = lifetime(), this] {
      if (alive.expired()) return;
      failWithError(dva_errorWithCode(kDVAErrorInvalidRequest, std::string("The search page may not have this origin")));
    });
    return;
  }
  adWebView_->loadRequest(*url);
  // A page that never announces an ad (it hangs, stays silent or reports a height of 0) ends
  // with the time-out error instead of leaving the banner loading for ever.
  if (loadTimer_) loadTimer_->invalidate();
  loadTimer_ = DVABlockTimer::scheduledTimerWithTimeInterval(
      loadTimeoutSeconds_, false, 0, [alive = std::weak_ptr<const void>(lifetime()), this](DVABlockTimer&) {
        if (alive.expired() || announced_ || adState_ == kFailed) return;
        adWebView_->stopLoading();
        failWithError(DVARequestError::errorWithCode(kDVAErrorTimeout).error());
      });
}

uikit::Size DVADynamicHeightSearchBannerView::currentAdSize() const {
  uikit::Rect frame = adWebView_->frame();
  return {frame.width, frame.height};
}

void DVADynamicHeightSearchBannerView::setFrame(uikit::Rect frame) {
  uikit::View::setFrame(frame);
  uikit::Rect web = adWebView_->frame();
  adWebView_->setFrame({web.x, web.y, frame.width, web.height});
}

bool DVADynamicHeightSearchBannerView::webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView&,
                                                                                       const webkit::URLRequest& request,
                                                                                       webkit::NavigationType type) {
  const std::string& url = request.url;
  // Once its load has failed, the page changes nothing and tells the delegate nothing: its
  // messages and links are refused (it may still be running, a time-out stops only the load).
  if (adState_ == kFailed && (beginsWith(url, "vmsg://") || type == webkit::NavigationType::LinkClicked)) return false;
  // Until the page of the load asked for commits, messages come from the page it replaces: none
  // of them speaks for the new load.
  if (beginsWith(url, "vmsg://") && adWebView_->awaitsCommit()) return false;
  if (beginsWith(url, "vmsg://adResized")) {
    if (failIfErrorStatus()) return false;
    double height = 0;
    if (auto text = dva_parameterValueForKey(url, "height")) height = std::strtod(text->c_str(), nullptr);
    // A height that does not read (or is negative) collapses the view, as 0 does.
    if (!(height > 0)) height = 0;
    height = DVABoundedNumber("the search banner's height", height, {0, kDVAMaximumViewExtent}, 0, "pt");
    bool announce = height > 0 && adState_ != kShowingAd;
    adState_ = kShowingAd;
    if (announce) {
      announced_ = true;
      if (loadTimer_) loadTimer_->invalidate();
      if (auto d = delegate_.lock()) d->bannerViewDidReceiveAd(*this);
    }
    updateInternalAdViewHeightAndNotifyDelegateWithHeight(height);
    return false;
  }
  if (beginsWith(url, "vmsg://noAdLoaded")) {
    failWithError(dva_errorWithCode(1, std::string("No ads are available")));
    return false;
  }
  if (beginsWith(url, "vmsg://scriptLoadFailed")) {
    failWithError(dva_errorWithCode(2, std::string("Failed to load resources over the network")));
    return false;
  }
  if (beginsWith(url, "vmsg://")) return false;
  if (type == webkit::NavigationType::LinkClicked) {
    handleUserDidTapAdDestinationURL(url);
    return false;
  }
  if (auto why = DVAAdPageNavigationRefusal(url)) {
    if (!originRefusalLogged_) {
      originRefusalLogged_ = true;
      DVALogger::sharedInstance().logPublicMessage("Refused a navigation of the search banner to \"" + url + "\": " + *why + ".");
    }
    return false;
  }
  return true;
}

void DVADynamicHeightSearchBannerView::webViewDidStartLoad(webkit::AdWebView&) {
  // A new page: a press on the last one lets nothing of this one leave.
  pressLedger_->forget();
}

void DVADynamicHeightSearchBannerView::webViewDidFinishLoad(webkit::AdWebView&) { failIfErrorStatus(); }

bool DVADynamicHeightSearchBannerView::failIfErrorStatus() {
  const int status = adWebView_->mainFrameStatusCode();
  if (status < 400 || adState_ == kFailed) return status >= 400;
  DVAError failure = dva_errorWithCode(2, std::string("Failed to load resources over the network"));
  failure.localizedFailureReason = "The search page answered with the HTTP status " + std::to_string(status) + ".";
  failWithError(failure);
  return true;
}

void DVADynamicHeightSearchBannerView::webViewDidFailLoadWithError(webkit::AdWebView&,
                                                                   const webkit::NavigationError& error) {
  // A load we stopped or replaced ourselves is no failure of the ad, nor is a late word from a
  // load that has failed already.
  if (error.cancelled || adState_ == kFailed) return;
  DVAError failure = dva_errorWithCode(2, std::string("Failed to load resources over the network"));
  failure.localizedFailureReason = error.message;
  failWithError(failure);
}

void DVADynamicHeightSearchBannerView::failWithError(const DVAError& error) {
  if (loadTimer_) loadTimer_->invalidate();
  adState_ = kFailed;
  updateInternalAdViewHeightAndNotifyDelegateWithHeight(0);
  if (auto d = delegate_.lock()) d->bannerViewDidFailToReceiveAdWithError(*this, error);
}

void DVADynamicHeightSearchBannerView::updateInternalAdViewHeightAndNotifyDelegateWithHeight(double height) {
  uikit::Rect web = adWebView_->frame();
  adWebView_->setFrame({0, 0, web.width, height});
  if (auto d = delegate_.lock()) d->bannerViewDidUpdateDesiredContentSize(*this, currentAdSize());
}

void DVADynamicHeightSearchBannerView::handleUserDidTapAdDestinationURL(const std::string& url) {
  if (!delegate_.lock()) return;
  std::string destination = url;
  const auto scheme = DVALeaveAppGate::allowedScheme(url);
  // The run-time builder supplies the extra pair (for web pages); it vets the "key=value" shape
  // itself.
  if (auto extra = scheme && scheme->starts_with("http") ? DVARequestRuntimeParameter() : std::nullopt) {
    DVAQueryParameters pairs;
    for (const auto& [key, value] : *extra) {
      if (auto* text = value.get<std::string>()) pairs.emplace_back(key, *text);
    }
    if (pairs.size() == 1) destination = dva_URLByAppendingQueryParameters(url, pairs).value_or(url);
  }
  // The gate (a recent press, not used up; only URLs an ad may open), a phone number's
  // confirmation, the composers for mail and messages; the press is used up only by an open
  // that happened.
  opener_->openApp(destination);
}

// ---- DVASearchBannerView ----

std::shared_ptr<DVASearchBannerView> DVASearchBannerView::initWithAdSize(DVAAdSize size) {
  return initWithFrameAdSize({}, size);
}

std::shared_ptr<DVASearchBannerView> DVASearchBannerView::initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                                              DVASlotEnvironment environment) {
  std::shared_ptr<DVASearchBannerView> view(new DVASearchBannerView(frame, std::move(environment)));
  view->commonInitWithAdSize(size);
  return view;
}

void DVASearchBannerView::commonInitWithAdSize(DVAAdSize size) {
  if (!DVAAdSizeEqualToSize(size, kDVAAdSizeFluid)) {
    DVABannerView::commonInitWithAdSize(size);
    return;
  }
  uikit::Rect own = frame();
  dynamicHeightAdView_ = std::make_unique<DVADynamicHeightSearchBannerView>(uikit::Rect{0, 0, own.width, own.height},
                                                                            webViewFactory_);
  dynamicHeightAdView_->setDelegate(std::static_pointer_cast<DVASearchBannerView>(shared_from_this()));
  addSubview(*dynamicHeightAdView_);
}

void DVASearchBannerView::loadRequest(const DVARequest* request) {
  if (dynamicHeightAdView_) {
    trace("request");
    dynamicHeightAdView_->loadRequest(request);
  } else {
    DVABannerView::loadRequest(request);
  }
}

void DVASearchBannerView::setAdUnitID(std::string adUnitID) {
  if (dynamicHeightAdView_) dynamicHeightAdView_->setAdUnitID(adUnitID);
  DVABannerView::setAdUnitID(std::move(adUnitID));
}

void DVASearchBannerView::setFrame(uikit::Rect frame) {
  DVABannerView::setFrame(frame);
  // The dynamic-height view follows the banner's width (its height is the page's).
  if (!dynamicHeightAdView_) return;
  uikit::Rect inner = dynamicHeightAdView_->frame();
  dynamicHeightAdView_->setFrame({inner.x, inner.y, frame.width, inner.height});
  dynamicHeightAdView_->setHidden(frame.width == 0 || frame.height == 0);
}

void DVASearchBannerView::bannerViewDidReceiveAd(DVADynamicHeightSearchBannerView&) {
  trace("received");
  if (auto d = delegate()) d->adViewDidReceiveAd(*this);
}

void DVASearchBannerView::bannerViewDidUpdateDesiredContentSize(DVADynamicHeightSearchBannerView& view, uikit::Size size) {
  view.setFrame({0, 0, size.width, size.height});
  if (auto d = adSizeDelegate_.lock()) d->adViewWillChangeAdSizeTo(*this, DVAAdSizeFromCGSize(size));
}

void DVASearchBannerView::bannerViewDidFailToReceiveAdWithError(DVADynamicHeightSearchBannerView&, const DVAError& error) {
  foundation::Dictionary userInfo;
  if (error.localizedDescription) userInfo[kDVALocalizedDescriptionKey] = *error.localizedDescription;
  if (error.localizedFailureReason) userInfo[kDVALocalizedFailureReasonErrorKey] = *error.localizedFailureReason;
  DVARequestError failure = DVARequestError::initWithDomainCodeUserInfo(error.domain, error.code, userInfo);
  trace("failed", {{"code", foundation::Value(static_cast<std::int64_t>(failure.code()))},
                   {"message", foundation::Value(failure.localizedDescription().value_or(""))}});
  if (auto d = delegate()) d->adViewDidFailToReceiveAdWithError(*this, failure);
}

bool DVASearchBannerView::bannerViewDidReceiveLandingPageURL(DVADynamicHeightSearchBannerView&, const std::string& url) {
  trace("open_url", {{"url", foundation::Value(url)}});
  if (!(launcher_ ? launcher_(url) : uikit::Application::shared().openURL(url))) return false;
  trace("leave_app");
  if (auto d = delegate()) d->adViewWillLeaveApplication(*this);
  return true;
}

}  // namespace brimvale::ads
