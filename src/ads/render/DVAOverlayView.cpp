/*
 * Hosts an overlay web view next to a main ad view and passes messages between their pages through
 * the notification center. Binding a main ad view registers observers for its messages; the first
 * load or message for the overlay makes the web view, with observers and a delegate of its own. A
 * load's parameters wait until the page finishes, when its id is stored and the main ad is told.
 * Binding another ad view tears all of this down first.
 */
#include "ads/render/DVAOverlayView.h"

#include <gtk/gtk.h>

#include "ads/core/DVAViewAdditions.h"
#include "foundation/Url.h"

namespace brimvale::ads {

namespace {

constexpr const char* kBlankBaseURL = "about:blank";

// The pointer refers into info and is valid only while that entry lives. Null means that the key
// is missing or its value is not a string.
const std::string* text(const foundation::Dictionary& info, const char* key) {
  auto found = info.find(key);
  return found == info.end() ? nullptr : found->second.get<std::string>();
}

// The creative picks the overlay page's origin: a web origin or none, never the local files.
bool usableBaseURL(const std::string& url) {
  if (url == kBlankBaseURL) return true;
  auto parsed = foundation::Url::parse(url);
  return parsed && parsed->isHttp() && !parsed->host.empty();
}

}  // namespace

DVAOverlayView::DVAOverlayView(uikit::Rect frame, webkit::AdWebViewFactory factory)
    : uikit::View(frame), factory_(std::move(factory)) {}

// The observers capture this object and the overlay web view has it as delegate, so both ties are
// cut while the members they use still exist.
DVAOverlayView::~DVAOverlayView() {
  g_signal_handlers_disconnect_by_data(widget(), this);
  stopObservingAdView();
  removeOverlaySubview();
  delegateLifetime_.reset();
}

DVAAdView* DVAOverlayView::adView() const { return adViewAlive_.expired() ? nullptr : adView_; }

void DVAOverlayView::setAdView(DVAAdView* adView) {
  // Compares with adView(), not adView_: a new ad view at the address of one that has gone still
  // gets bound, because the old lifetime has expired.
  if (adView == this->adView()) return;
  removeOverlaySubview();
  // What the old ad's overlay left behind does not belong to the new ad.
  loadOverlayUserInfo_.reset();
  overlayIdentifier_.reset();
  setHidden(true);
  stopObservingAdView();
  adView_ = adView;
  adViewAlive_ = adView ? adView->lifetime() : std::weak_ptr<const void>();
  if (adView) observeAdView();
}

void DVAOverlayView::observeAdView() {
  auto& center = foundation::NotificationCenter::defaultCenter();
  const void* sender = adView_;
  // An ad view that has gone may leave its address to another one.
  auto fromAdView = [this](void (DVAOverlayView::*action)(const foundation::Dictionary&)) {
    return [this, action](const foundation::Notification& n) {
      if (adView()) (this->*action)(n.userInfo);
    };
  };
  // Each observer is limited to this sender, so messages posted by other ad views do not reach
  // this overlay.
  adViewObservers_ = {
      center.addObserver("loadHtml", fromAdView(&DVAOverlayView::loadOverlayWithUserInfo), sender),
      center.addObserver(
          "showOverlay", [this](const foundation::Notification&) { if (adView()) setHidden(false); },
          sender),
      center.addObserver(
          "hideOverlay", [this](const foundation::Notification&) { if (adView()) setHidden(true); },
          sender),
      center.addObserver("sendMessageToNativeJs", fromAdView(&DVAOverlayView::sendMessageToOverlayWithUserInfo),
                         sender),
  };
}

void DVAOverlayView::stopObservingAdView() {
  for (auto token : adViewObservers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
  adViewObservers_.clear();
}

void DVAOverlayView::loadOverlayWithUserInfo(const foundation::Dictionary& userInfo) {
  const std::string* html = text(userInfo, "overlayHtml");
  std::string baseURL = kBlankBaseURL;
  // A baseUrl that is present but not a string cancels the load; only a missing one falls back to
  // the blank page.
  if (userInfo.count("baseUrl")) {
    const std::string* given = text(userInfo, "baseUrl");
    if (!given) return;
    baseURL = *given;
  }
  if (!html || !usableBaseURL(baseURL)) return;
  if (!overlayView_) addOverlaySubview();
  overlayView_->loadHTMLStringBaseURL(*html, baseURL);
  // Kept as a copy until the load ends: adViewDidFinishLoad reads the id from it,
  // adViewDidFailLoadWithError discards it.
  loadOverlayUserInfo_ = userInfo;
}

void DVAOverlayView::sendMessageToOverlayWithUserInfo(const foundation::Dictionary& userInfo) {
  if (!overlayView_) addOverlaySubview();
  overlayView_->postJSNotification("sendMessageToSdk", userInfo);
}

void DVAOverlayView::relayToAdView(const foundation::Dictionary& userInfo) {
  DVAAdView* main = adView();
  if (!main) return;
  // An id in the message itself wins. With a stored id of "a1", a message without an id goes out
  // as a copy with id "a1", while one with id "b2" passes unchanged.
  if (!userInfo.count("id") && overlayIdentifier_) {
    foundation::Dictionary stamped = userInfo;
    stamped["id"] = *overlayIdentifier_;
    main->postJSNotification("sendMessageToNativeJs", stamped);
    return;
  }
  main->postJSNotification("sendMessageToNativeJs", userInfo);
}

void DVAOverlayView::addOverlaySubview() {
  removeOverlaySubview();
  overlayView_ = DVAAdView::initWithFrame({}, factory_);
  adViewDelegate_ = std::make_shared<DVAAdViewDelegate>();
  // This pointer shares ownership of delegateLifetime_ but points to this view. The web view can
  // therefore hold its delegate weakly without owning the view, and the reference expires when
  // delegateLifetime_ is reset.
  overlayView_->setDelegate(std::shared_ptr<DVAAdViewDelegateProtocol>(delegateLifetime_, this));
  overlayView_->configureAsBannerAdView();
  overlayView_->setHidden(false);
  addSubview(*overlayView_);
  // Comes after addSubview because filling needs a superview; the web view starts with an empty
  // frame.
  dva_fillSuperview(*overlayView_);

  auto& center = foundation::NotificationCenter::defaultCenter();
  const void* sender = overlayView_.get();
  overlayObservers_ = {
      center.addObserver(
          "hideOverlay", [this](const foundation::Notification&) { setHidden(true); }, sender),
      center.addObserver(
          "sendMessageToSdk", [this](const foundation::Notification& n) { relayToAdView(n.userInfo); },
          sender),
  };
}

// Observers go first, then the view leaves the hierarchy and loses its delegate before it is
// destroyed, so its teardown does not call back here. Does nothing more when there is no web view,
// which lets addOverlaySubview and the destructor call it freely.
void DVAOverlayView::removeOverlaySubview() {
  for (auto token : overlayObservers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
  overlayObservers_.clear();
  if (!overlayView_) return;
  overlayView_->removeFromSuperview();
  overlayView_->setDelegate({});
  overlayView_.reset();
}

bool DVAOverlayView::adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView,
                                                                    const webkit::URLRequest& request,
                                                                    webkit::NavigationType type) {
  // With no delegate to ask, the navigation is refused.
  return adViewDelegate_ ? adViewDelegate_->adViewShouldStartLoadWithRequestNavigationType(adView, request, type)
                         : false;
}

void DVAOverlayView::adViewDidStartLoad(DVAAdView& adView) {
  if (adViewDelegate_) adViewDelegate_->adViewDidStartLoad(adView);
}

void DVAOverlayView::adViewDidFinishLoad(DVAAdView& adView) {
  if (adViewDelegate_) adViewDelegate_->adViewDidFinishLoad(adView);
  // Only a load begun by loadOverlayWithUserInfo is announced. A later finish with no parameters
  // waiting sends nothing and keeps the stored id.
  if (!loadOverlayUserInfo_) return;
  const std::string* identifier = text(*loadOverlayUserInfo_, "id");
  // Copied before the reset below, since identifier points into the stored parameters. A page
  // loaded without an id clears the id of the one before it.
  overlayIdentifier_ = identifier ? std::optional<std::string>(*identifier) : std::nullopt;
  loadOverlayUserInfo_.reset();
  // The parameter adView, which is the overlay's web view, hides the method of that name; this->
  // reaches the main ad view.
  if (DVAAdView* main = this->adView()) {
    foundation::Dictionary loaded{{"messageType", "htmlLoaded"}};
    if (overlayIdentifier_) loaded["id"] = *overlayIdentifier_;
    main->postJSNotification("sendMessageToNativeJs", loaded);
  }
}

void DVAOverlayView::adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) {
  if (adViewDelegate_) adViewDelegate_->adViewDidFailLoadWithError(adView, error);
  // Messages relayed after a failed load carry no stamped id, and the main ad gets no htmlLoaded
  // for it.
  overlayIdentifier_.reset();
  loadOverlayUserInfo_.reset();
}

}  // namespace brimvale::ads
