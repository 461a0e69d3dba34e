/*
 * Turns the HTML creative in a connector's credentials into a banner view. A load drops the
 * previous attempt, tests the credentials, fills a new web view and starts the render timer. The
 * attempt then ends when the pixel check finds a drawn page or runs out of tries, or when the page
 * navigates to the passback address. finished_ and delivered_ record how it ended and decide
 * whether a later passback is still reported.
 */
#include "ads/mediation/adapters/DVAMAdapterHTML.h"

#include "ads/core/DVAAdPageOrigin.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVARequestError.h"
#include "foundation/Url.h"

namespace brimvale::ads {

std::shared_ptr<DVAMAdapterHTML> DVAMAdapterHTML::initWithDVAMAdNetworkConnector(
    std::weak_ptr<DVAMAdNetworkConnector> connector, DVAMAdapterHTMLEnvironment environment) {
  return std::make_shared<DVAMAdapterHTML>(std::move(connector), std::move(environment));
}

DVAMAdapterHTML::DVAMAdapterHTML(std::weak_ptr<DVAMAdNetworkConnector> connector, DVAMAdapterHTMLEnvironment environment)
    : connector_(std::move(connector)), environment_(std::move(environment)) {}

DVAMAdapterHTML::~DVAMAdapterHTML() {
  // The connector is let go first, so nothing set off by the teardown is reported to it.
  connector_.reset();
  clearWebView();
}

DVAError DVAMAdapterHTML::errorWithCodeText(long code, const std::string& text) {
  return dva_errorWithDomain(kDVAErrorDomain, code, text);
}

void DVAMAdapterHTML::fail(long code, const std::string& text) {
  // Set before the call: a connector that starts a new load from inside it resets finished_, and
  // setting it afterwards would mark that new attempt as over.
  finished_ = true;
  if (auto connector = connector_.lock()) connector->adapterDidFailAd(*this, errorWithCodeText(code, text));
}

void DVAMAdapterHTML::clearWebView() {
  renderingTimer_.stop();
  // The connector shares the view after delivery and may keep it longer than this adapter lives,
  // so the view's plain pointer back here is cleared before our reference goes.
  if (webView_) webView_->setDelegate(nullptr);
  webView_.reset();
}

void DVAMAdapterHTML::getBannerWithSize(DVAAdSize size) {
  stopBeingDelegate();
  clearWebView();
  passbackURL_.reset();
  finished_ = false;
  delivered_ = false;
  // Each load waits its own full time for the creative to draw.
  checkRenderingCount_ = 0;

  auto connector = connector_.lock();
  // With the connector gone the credentials are empty, and the load ends at the missing HTML with
  // nobody told.
  foundation::Dictionary credentials = connector ? connector->credentials() : foundation::Dictionary{};
  const auto* html = dva_objectForKeyIfIsKindOf<std::string>(credentials, "vztym_html");
  if (const auto* passback = dva_objectForKeyIfIsKindOf<std::string>(credentials, "vztym_passback_url")) {
    if (passback->empty()) return fail(kDVAErrorNetworkError, "Empty passback URL in TYM response.");
    // A bad passback address fails the load even when the HTML is usable; a missing one is
    // accepted, and then just the passback scheme means no ad.
    if (!foundation::Url::parse(*passback)) return fail(kDVAErrorNetworkError, "Invalid passback URL in TYM response.");
    passbackURL_ = *passback;
  }
  if (!html || html->empty()) return fail(kDVAErrorNetworkError, "Missing HTML in TYM response.");

  // The creative is an ad page like any other: it never takes the game's origin or a loopback
  // service's.
  std::string base = environment_.adExchangeBaseURL ? environment_.adExchangeBaseURL() : DVAMAdExchangeBaseURL();
  if (auto why = DVAAdPageBaseURLRefusal(base)) {
    return fail(kDVAErrorInvalidRequest, "Refused the creative's base URL \"" + base + "\": " + *why + ".");
  }
  auto concrete = CGSizeFromDVAAdSize(size);
  uikit::Rect frame{0, 0, concrete.width, concrete.height};
  std::unique_ptr<webkit::AdWebView> made =
      environment_.webViewFactory ? environment_.webViewFactory(frame) : webkit::AdWebView::make(frame);
  webView_ = std::move(made);
  webView_->setOpaque(false);
  // Set before the load, so that the page's first navigation already goes through the passback and
  // origin tests.
  webView_->setDelegate(this);
  webView_->loadHTMLString(*html, base);
  // Weak, so the repeating timer does not keep the adapter alive. The adapter must be owned by a
  // shared_ptr: otherwise this pointer is empty and no check is made.
  std::weak_ptr<DVAMAdapterHTML> weak = weak_from_this();
  renderingTimer_.start([weak]() -> webkit::AdWebView* {
    auto self = weak.lock();
    return self ? self->webView() : nullptr;
  },
                        weak, environment_.renderCheckInterval);
}

void DVAMAdapterHTML::getInterstitial() { fail(kDVAErrorInvalidRequest, "Interstitials not supported."); }

void DVAMAdapterHTML::presentInterstitialFromRootViewController(uikit::ViewController* /*controller*/) {
  fail(kDVAErrorInvalidRequest, "Interstitials not supported.");
}

void DVAMAdapterHTML::stopBeingDelegate() {
  if (webView_) webView_->setDelegate(nullptr);
  renderingTimer_.stop();
}

void DVAMAdapterHTML::webViewIsRendered(webkit::AdWebView& webView, bool rendered) {
  if (&webView != webView_.get()) return;
  // Counted before the test: with a limit of 100, empty answers 1 to 100 keep waiting and the
  // 101st fails, while a page found drawn on the 101st is still delivered.
  ++checkRenderingCount_;
  if (rendered) {
    renderingTimer_.stop();
    finished_ = true;
    delivered_ = true;
    if (auto connector = connector_.lock()) connector->adapterDidReceiveAdView(*this, webView_);
  } else if (checkRenderingCount_ > kDVAMRenderCheckLimit) {
    // Nothing was drawn in time: let the waterfall move on now rather than at its time-out.
    renderingTimer_.stop();
    fail(kDVAErrorNoFill, "Ad check timed out.");
  }
}

bool DVAMAdapterHTML::webViewShouldStartLoadWithRequestNavigationType(webkit::AdWebView& webView,
                                                                      const webkit::URLRequest& request,
                                                                      webkit::NavigationType /*type*/) {
  if (&webView != webView_.get() || request.url.empty()) return false;
  if (!DVAMIsPassbackRequest(request.url, passbackURL_)) {
    auto why = DVAAdPageNavigationRefusal(request.url);
    if (why && !originRefusalLogged_) {
      originRefusalLogged_ = true;
      DVALogger::sharedInstance().logPublicMessage("Refused a navigation of an ad page to \"" + request.url + "\": " + *why +
                                                   ".");
    }
    return !why;
  }
  // A creative whose attempt already failed says nothing new; one on show takes its ad back.
  if (finished_ && !delivered_) return false;
  // With this cleared and finished_ set by fail, a second passback stops at the test above, so the
  // connector hears of the withdrawal once.
  delivered_ = false;
  renderingTimer_.stop();
  fail(kDVAErrorNoFill, "Ad network returned no ad.");
  return false;
}

}  // namespace brimvale::ads
