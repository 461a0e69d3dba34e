#include "ads/render/DVAAdAppViewController.h"

#include <gtk/gtk.h>

#include "ads/core/DVATiming.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/model/DVANotification.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAAppEventVMSGHandler.h"
#include "ads/render/DVAIntrinsicImages.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/render/DVAMRAIDResizeOverlayPresenter.h"
#include "ads/render/DVAMRAIDResizeProperties.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVARenderSlot.h"
#include "dispatch/Dispatch.h"

namespace brimvale::ads {

namespace {

uikit::Rect bounds(uikit::View& view) { return {0, 0, view.frame().width, view.frame().height}; }

std::shared_ptr<DVAStatisticDictionary> adStatistics(const std::shared_ptr<DVARenderSlot>& slot) {
  auto ad = slot ? slot->ad() : nullptr;
  return ad ? ad->statistics() : nullptr;
}

std::int64_t nowMilliseconds() { return static_cast<std::int64_t>(DVAAbsoluteTime::absoluteTimeInMilliseconds()); }

}  // namespace

// ---- DVAAdAppViewController ----

std::shared_ptr<DVAAdAppViewController> DVAAdAppViewController::initWithAdView(DVAAdView* adView) {
  auto controller = std::make_shared<DVAAdAppViewController>(adView);
  controller->attachAdView();
  return controller;
}

DVAAdAppViewController::DVAAdAppViewController(DVAAdView* adView) : adView_(adView), closeButton_({0, 0, 32, 32}) {
  if (adView_) adViewAlive_ = adView_->lifetime();
  closeButton_.setAccessibilityLabel("Close Advertisement");
  closeButton_.setAction([this] { closeButtonPressed(); });
}

void DVAAdAppViewController::attachAdView() {
  if (adView_) return;
  ownedAdView_ = DVAAdView::initWithFrame({});
  adView_ = ownedAdView_.get();
  adViewAlive_ = adView_->lifetime();
  adView_->setViewController(weak_from_this());
}

DVAAdAppViewController::~DVAAdAppViewController() {
  if (DVAAdView* view = adView()) {
    if (view->viewController().get() == this) view->setViewController({});
    if (adViewDelegate_ && view->delegate() == adViewDelegate_) view->setDelegate({});
  }
  if (adViewDelegate_ && adViewDelegate_->opener()) adViewDelegate_->opener()->setSlot({});
}

DVAAdView* DVAAdAppViewController::adView() const { return adViewAlive_.expired() ? nullptr : adView_; }

void DVAAdAppViewController::dropAdView() {
  adView_ = nullptr;
  adViewAlive_.reset();
}

void DVAAdAppViewController::setUseCustomClose(bool useCustomClose) {
  // A creative may say it again and again: only a change rebuilds the control.
  if (useCustomClose == useCustomClose_) return;
  useCustomClose_ = useCustomClose;
  updateCloseButtonVisibilityAndImage();
}

void DVAAdAppViewController::coverageMayHaveChanged() {
  DVAViewController::coverageMayHaveChanged();
  if (closeControlDrawn_ && *closeControlDrawn_ != drawsCloseControl()) updateCloseButtonVisibilityAndImage();
}

bool DVAAdAppViewController::drawsCloseControl() const {
  // The player must see how to close an ad that lies partly outside its slot, over the game.
  auto resize = std::dynamic_pointer_cast<DVAMRAIDResizeOverlayPresenter>(presenter());
  return !useCustomClose_ || (resize && resize->coversMoreThanItsSlot());
}

void DVAAdAppViewController::setCustomClosePosition(long position) {
  customClosePosition_ = position;
  auto s = slot();
  if (s && s->isMRAIDEnabled()) positionMRAIDCloseButton();
}

void DVAAdAppViewController::load(const std::string& url) {
  if (DVAAdView* view = adView()) {
    view->loadRequest(url);
  } else {
    URLToLoad_ = url;
  }
}

void DVAAdAppViewController::loadHTMLBaseURL(const std::string& html, const std::string& baseURL) {
  if (DVAAdView* view = adView()) {
    view->loadHTMLStringBaseURL(html, baseURL);
  } else {
    HTMLToLoad_ = html;
    HTMLBaseURLToLoad_ = baseURL;
  }
}

void DVAAdAppViewController::closeButtonPressed() { relinquishScreenWithCompletion({}); }

avfoundation::AudioSession& DVAAdAppViewController::audioSession() const {
  return audioSession_ ? *audioSession_ : avfoundation::AudioSession::sharedInstance();
}

void DVAAdAppViewController::applyAudioSessionCategoryRule() {
  // A session that only records would keep the ad silent.
  avfoundation::AudioSession& session = audioSession();
  std::string previous = session.category();
  if (previous != avfoundation::AVAudioSessionCategoryRecord) return;
  auto s = slot();
  if (!s || !s->shouldChangeAudioSessionCategoryTo(avfoundation::AVAudioSessionCategoryPlayAndRecord)) return;
  // Only a change that took place is undone later.
  if (!session.setCategory(avfoundation::AVAudioSessionCategoryPlayAndRecord)) {
    originalAudioSessionCategory_ = std::move(previous);
  }
}

void DVAAdAppViewController::restoreAudioSessionCategory() {
  if (!originalAudioSessionCategory_) return;
  // Nothing better to do when the session refuses: the ad is leaving either way.
  (void)audioSession().setCategory(*originalAudioSessionCategory_);
  originalAudioSessionCategory_.reset();
}

void DVAAdAppViewController::relinquishScreenWithCompletion(std::function<void()> completion) {
  restoreAudioSessionCategory();
  DVAViewController::relinquishScreenWithCompletion(std::move(completion));
}

bool DVAAdAppViewController::isLoaded() { return adViewDelegate_ && adViewDelegate_->hasLoadedAtLeastOnce(); }

bool DVAAdAppViewController::shouldDismissOnApplicationEnteringForeground() {
  if (useCustomClose_) return true;
  auto opener = adViewDelegate_ ? adViewDelegate_->opener() : nullptr;
  if (isLoaded() && opener && opener->didOpenAnotherApplication()) {
    // An ad that sent the user elsewhere stays once, for when they come back.
    opener->setDidOpenAnotherApplication(false);
    return false;
  }
  return DVAViewController::shouldDismissOnApplicationEnteringForeground();
}

void DVAAdAppViewController::viewChangedToOrientation(long orientation) {
  if (DVAAdView* view = adView()) view->didRotateToOrientation(orientation);
}

void DVAAdAppViewController::viewWillAppear(bool animated) {
  DVAViewController::viewWillAppear(animated);
  if (!viewHasAppeared_) {
    viewHasAppeared_ = true;
    configureView();
  }
  applyAudioSessionCategoryRule();
  if (auto s = slot()) s->interstitialViewWillAppear();
}

void DVAAdAppViewController::viewDidAppear(bool animated) {
  DVAViewController::viewDidAppear(animated);
  if (DVAAdView* view = adView()) view->forceRotateHTMLToOrientation(interfaceOrientation());
  auto s = slot();
  if (auto handler = s && s->ad() ? s->ad()->MRAIDEventHandler() : nullptr) handler->updateVisibility(true);
}

void DVAAdAppViewController::viewWillDisappear(bool animated) {
  DVAViewController::viewWillDisappear(animated);
  auto s = slot();
  if (s) s->interstitialViewWillDisappear();
  if (auto handler = s && s->ad() ? s->ad()->MRAIDEventHandler() : nullptr) handler->updateVisibility(false);
}

void DVAAdAppViewController::viewWillLayoutSubviews() {
  DVAAdView* view = adView();
  if (view && view->superview() == &this->view()) view->setFrame(bounds(this->view()));
  auto s = slot();
  if (s && s->isMRAIDEnabled()) positionMRAIDCloseButton();
}

void DVAAdAppViewController::configureView() {
  uikit::View& root = view();
  if (DVAAdView* adView = this->adView()) {
    adView->setFrame(bounds(root));
    adView->setHidden(false);
    root.addSubview(*adView);
  }
  updateCloseButtonVisibilityAndImage();
  auto s = slot();
  if (s && s->isMRAIDEnabled()) {
    positionMRAIDCloseButton();
  } else {
    closeButton_.setFrame({0, 0, 32, 32});
  }
  adViewDelegate_ = std::make_shared<DVAAdAppAdViewDelegate>(
      std::static_pointer_cast<DVAAdAppViewController>(shared_from_this()));
  adViewDelegate_->opener()->setSlot(s);
  adViewDelegate_->opener()->setViewController(weak_from_this());
  if (s && s->slotAdViewDelegate() && s->slotAdViewDelegate()->opener()) {
    adViewDelegate_->opener()->setAutoClickProtectionEnabled(s->slotAdViewDelegate()->opener()->autoClickProtectionEnabled());
  }
  if (DVAAdView* adView = this->adView()) {
    adViewDelegate_->opener()->setAdView(adView);
    adView->setDelegate(adViewDelegate_);
    if (URLToLoad_) {
      adView->loadRequest(*URLToLoad_);
    } else if (HTMLToLoad_) {
      adView->loadHTMLStringBaseURL(*HTMLToLoad_, HTMLBaseURLToLoad_);
    }
  }
  URLToLoad_.reset();
  HTMLToLoad_.reset();
  HTMLBaseURLToLoad_.clear();
}

void DVAAdAppViewController::updateCloseButtonVisibilityAndImage() {
  closeControlDrawn_ = drawsCloseControl();
  if (*closeControlDrawn_) {
    closeButton_.setImage(DVAIntrinsicImages::sharedInstance().closeButton());
  } else {
    // The creative draws its own control; the close region stays clickable where the button
    // was, whatever the creative draws there, so the player can always leave.
    closeButton_.setImage(DVAIntrinsicImages::sharedInstance().transparentImage());
  }
  // Added last, so it is drawn above the ad and takes the clicks there.
  closeButton_.removeFromSuperview();
  view().addSubview(closeButton_);
}

void DVAAdAppViewController::positionMRAIDCloseButton() {
  closeButton_.setFrame(DVAMRAIDResizeProperties::closeButtonRectForPositionContentFrame(customClosePosition_, bounds(view())));
}

// ---- DVAInterstitialViewController ----

std::shared_ptr<DVAInterstitialViewController> DVAInterstitialViewController::initWithSlot(
    const std::shared_ptr<DVARenderSlot>& slot) {
  if (!slot || !slot->adView()) return nullptr;
  auto controller = std::make_shared<DVAInterstitialViewController>(slot->adView());
  controller->setSlot(slot);
  slot->adView()->setViewController(controller->weak_from_this());
  return controller;
}

DVAInterstitialViewController::DVAInterstitialViewController(DVAAdView* adView) : DVAAdAppViewController(adView) {}

bool DVAInterstitialViewController::isLoaded() {
  auto s = slot();
  return s && s->hasValidAd();
}

void DVAInterstitialViewController::presentFromViewControllerCompletion(uikit::ViewController* controller,
                                                                        std::function<void()> completion) {
  auto s = slot();
  placement_ = s ? s->placement() : nullptr;
  if (!placement_) return;
  DVAAdAppViewController::presentFromViewControllerCompletion(controller, std::move(completion));
}

void DVAInterstitialViewController::relinquishScreenWithCompletion(std::function<void()> completion) {
  if (DVAAdView* view = adView()) view->dispatchSDKEvent("onhide", {});
  DVAAdAppViewController::relinquishScreenWithCompletion(std::move(completion));
}

void DVAInterstitialViewController::finishAppearing() {
  DVAAdAppViewController::finishAppearing();
  if (DVAAdView* view = adView()) view->dispatchSDKEvent("onshow", {});
}

void DVAInterstitialViewController::finishDismissal() {
  DVAAdAppViewController::finishDismissal();
  // The slot keeps its ad view; it leaves this controller's view.
  if (DVAAdView* view = adView(); view && view->superview() == &this->view()) view->removeFromSuperview();
  dropAdView();
}

// ---- DVAExpandedAdAppViewController ----

namespace {

// A still picture of a banner's ad (nothing when there was none to take).
class RenderedBannerView final : public uikit::View {
public:
  RenderedBannerView(uikit::Rect frame, std::shared_ptr<uikit::Image> picture)
      : uikit::View(picture ? gtk_image_new_from_pixbuf(picture->pixbuf()) : gtk_image_new(), frame, false),
        picture_(std::move(picture)) {}

private:
  std::shared_ptr<uikit::Image> picture_;
};

}  // namespace

std::shared_ptr<DVAExpandedAdAppViewController> DVAExpandedAdAppViewController::initWithAdView(DVAAdView* adView) {
  if (!adView) return nullptr;
  return std::make_shared<DVAExpandedAdAppViewController>(adView);
}

DVAExpandedAdAppViewController::DVAExpandedAdAppViewController(DVAAdView* adView) : DVAAdAppViewController(adView) {}

DVAExpandedAdAppViewController::~DVAExpandedAdAppViewController() {
  if (renderedBanner_) renderedBanner_->removeFromSuperview();
}

void DVAExpandedAdAppViewController::configureView() {
  if (DVAAdView* view = adView()) {
    view->saveState();
    view->setViewController(weak_from_this());
    // The banner's place keeps showing the ad, as it was, while the ad is away.
    if (uikit::View* superview = view->superview()) {
      renderedBanner_ = std::make_unique<RenderedBannerView>(view->frame(), dva_render(*view));
      superview->addSubview(*renderedBanner_);
    }
    view->removeFromSuperview();
    view->reset();
  }
  DVAAdAppViewController::configureView();
}

void DVAExpandedAdAppViewController::relinquishScreenWithCompletion(std::function<void()> completion) {
  if (DVAAdView* view = adView(); view && view->viewController().get() == this) view->restoreState();
  DVAAdAppViewController::relinquishScreenWithCompletion(std::move(completion));
}

// ---- DVASupplementalAdAppViewController ----

std::shared_ptr<DVASupplementalAdAppViewController> DVASupplementalAdAppViewController::init() {
  auto controller = std::make_shared<DVASupplementalAdAppViewController>();
  controller->attachAdView();
  return controller;
}

DVASupplementalAdAppViewController::DVASupplementalAdAppViewController() : DVAAdAppViewController(nullptr) {}

void DVASupplementalAdAppViewController::finishAppearing() {
  DVAAdAppViewController::finishAppearing();
  DVAAdView* own = adView();
  if (own) {
    own->postJSNotification("onReadyEventReceived", foundation::Dictionary{{"js", DVARequest::sdkVersion()}});
    own->postJSNotification("onStateChanged", foundation::Dictionary{{"state", "expanded"}});
  }
  auto s = slot();
  if (s && s->adView()) s->adView()->postJSNotification("onStateChanged", foundation::Dictionary{{"state", "expanded"}});
}

void DVASupplementalAdAppViewController::finishDismissal() {
  DVAAdAppViewController::finishDismissal();
  auto s = slot();
  if (s && s->adView()) s->adView()->postJSNotification("onStateChanged", foundation::Dictionary{{"state", "default"}});
}

void DVASupplementalAdAppViewController::viewDidAppear(bool animated) {
  DVAAdAppViewController::viewDidAppear(animated);
  if (DVAAdView* own = adView()) own->postJSNotification("onAdVisibilityChanged", foundation::Dictionary{{"visible", "1"}});
}

void DVASupplementalAdAppViewController::viewDidDisappear(bool animated) {
  if (DVAAdView* own = adView()) own->postJSNotification("onAdVisibilityChanged", foundation::Dictionary{{"visible", "0"}});
  DVAAdAppViewController::viewDidDisappear(animated);
}

// ---- DVAAdAppAdViewDelegate ----

DVAAdAppAdViewDelegate::DVAAdAppAdViewDelegate(const std::shared_ptr<DVAAdAppViewController>& controller)
    : webAppViewController_(controller) {
  addVMSGHandler(std::make_shared<DVAAdAppVMSGHandler>());
  auto slot = controller ? controller->slot() : nullptr;
  if (slot && slot->adType().isInterstitial()) addVMSGHandler(std::make_shared<DVAAppEventVMSGHandler>(slot));
}

bool DVAAdAppAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView,
                                                                            const webkit::URLRequest& request,
                                                                            webkit::NavigationType type) {
  // A new window is opened as a click (or refused) by the base, which pings when it opens. The
  // engine reports a script's own click on a link as a link click too: only one that follows the
  // player's press counts, and the ledger counts each press's click once, so a link and the action
  // its press asked for (an open, the in-app browser), seen in either order, ping once. The link
  // uses no press: the action still may. A link to a message is no navigation: the action the
  // message asks for counts the click itself.
  const bool linkClick = type == webkit::NavigationType::LinkClicked && request.mainFrame != false &&
                         !DVANotification::isNotificationURL(request.url) &&
                         DVAFlagStore::standard().string("disable_interstitial_click_ping_on_click_navigation") != "1";
  const bool allowed = DVAAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
  if (!linkClick) return allowed;
  DVAPressLedger& ledger = adView.pressLedger();
  const auto press = ledger.pressToCount();
  if (!press || !ledger.countClick(*press, DVAPressLedger::ClickRecord::Ping)) return allowed;
  auto controller = webAppViewController();
  std::weak_ptr<DVARenderSlot> slot = controller ? controller->slot() : nullptr;
  // After the navigation decision has been answered.
  dispatch::main().async([slot] {
    if (auto s = slot.lock()) s->pingClickURLs();
  });
  return allowed;
}

void DVAAdAppAdViewDelegate::adViewDidStartLoad(DVAAdView& adView) {
  auto controller = webAppViewController();
  if (auto statistics = adStatistics(controller ? controller->slot() : nullptr);
      statistics && !statistics->objectForKeyedSubscript("tlanding_page_load_start")) {
    statistics->setObjectForKey(nowMilliseconds(), "tlanding_page_load_start", true);
  }
  holdMRAIDInterceptor(true);
  DVAAdViewDelegate::adViewDidStartLoad(adView);
}

void DVAAdAppAdViewDelegate::adViewDidFinishLoad(DVAAdView& adView) {
  auto controller = webAppViewController();
  if (auto statistics = adStatistics(controller ? controller->slot() : nullptr)) {
    statistics->setObjectForKey(nowMilliseconds(), "tlanding_page_load_end", true);
  }
  holdMRAIDInterceptor(false);
  DVAAdViewDelegate::adViewDidFinishLoad(adView);
}

void DVAAdAppAdViewDelegate::adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) {
  holdMRAIDInterceptor(false);
  DVAAdViewDelegate::adViewDidFailLoadWithError(adView, error);
  if (error.webProcessEnded) closeWithoutItsPage(adView, error);
}

// The page went with its web process (past its memory ceiling, stuck, crashed) and is not shown
// again: the full-screen ad has nothing left to show, and closes as if the player closed it
// (its close region may be the creative's own, now gone). An expanded or resized banner is back
// in its slot then, where its own delegate hears that its page is gone. A landing page the ad
// opened over itself is the player's and lives in a process of its own: it stays, and the ad
// goes once the player has closed it (closing the ad now would take the page with it).
void DVAAdAppAdViewDelegate::closeWithoutItsPage(DVAAdView& adView, const webkit::NavigationError& error) {
  auto controller = webAppViewController();
  if (!controller || !controller->isRetainingItself()) return;  // not shown, or going already
  std::weak_ptr<DVAViewController> weakController = controller;
  std::weak_ptr<const void> alive = adView.lifetime();
  DVAAdView* view = &adView;
  auto close = [weakController, alive, view, error] {
    auto controller = weakController.lock();
    if (!controller || !controller->isRetainingItself()) return;  // closed meanwhile
    std::weak_ptr<DVARenderSlot> slot = controller->slot();
    controller->relinquishScreenWithCompletion([slot, alive, view, error] {
      auto owner = slot.lock();
      if (!owner || alive.expired() || owner->adView() != view || owner->adType().isInterstitial()) return;
      if (auto banner = owner->slotAdViewDelegate()) banner->adViewDidFailLoadWithError(*view, error);
    });
  };
  // On a later turn: the engine is still telling every view of the process, and closing may
  // drop this one.
  dispatch::main().async([weakController, close = std::move(close)]() mutable {
    if (auto controller = weakController.lock()) controller->whenUncovered(std::move(close));
  });
}

DVAAdAppAdViewDelegate::~DVAAdAppAdViewDelegate() { holdMRAIDInterceptor(false); }

void DVAAdAppAdViewDelegate::holdMRAIDInterceptor(bool hold) {
  if (hold == holdsMRAIDInterceptor_) return;
  holdsMRAIDInterceptor_ = hold;
  if (hold)
    DVAMRAIDInterceptor::enableCanInitWithRequest();
  else
    DVAMRAIDInterceptor::disableCanInitWithRequest();
}

// ---- DVAAdAppVMSGHandler ----

const DVAVMSGHandler::ActionTable* DVAAdAppVMSGHandler::actionBlockDictionary() const {
  static const ActionTable table = makeActionTable<DVAAdAppVMSGHandler>({
      {"customClose", &DVAAdAppVMSGHandler::customClose},
      {"setInterstitialProperties", &DVAAdAppVMSGHandler::setInterstitialProperties},
  });
  return &table;
}

bool DVAAdAppVMSGHandler::shouldBufferNotification(const DVANotification&, DVAAdView* adView) {
  return adView && !adView->viewController();
}

void DVAAdAppVMSGHandler::customClose(DVAAdView* adView, const Parameters& parameters) {
  auto controller = adView ? std::dynamic_pointer_cast<DVAAdAppViewController>(adView->viewController()) : nullptr;
  if (!controller) return;
  auto value = parameters.find("custom_close");
  controller->setUseCustomClose(value != parameters.end() && value->second == "1");
}

void DVAAdAppVMSGHandler::setInterstitialProperties(DVAAdView* adView, const Parameters& parameters) {
  auto controller = adView ? std::dynamic_pointer_cast<DVAAdAppViewController>(adView->viewController()) : nullptr;
  auto value = parameters.find("transparentBackground");
  if (!controller || value == parameters.end()) return;
  // Only before the ad is on screen.
  bool onScreen = controller->isRetainingItself() || controller->presentingViewController() ||
                  (controller->isViewLoaded() && controller->view().superview());
  if (onScreen) return;
  controller->setPresenter(value->second == "1" ? std::make_shared<DVATransparentOverlayPresenter>() : nullptr);
}

}  // namespace brimvale::ads
