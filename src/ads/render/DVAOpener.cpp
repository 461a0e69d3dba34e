#include "ads/render/DVAOpener.h"

#include "ads/core/DVABounds.h"
#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVACategories.h"
#include "ads/core/DVALog.h"
#include "ads/core/DVAViewAdditions.h"
#include "ads/model/DVAAd.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdAppViewController.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAutoClickProtection.h"
#include "ads/render/DVABrowserViewController.h"
#include "ads/render/DVAInAppPurchaseFlow.h"
#include "ads/render/DVAMRAIDCalendarProperties.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAMRAIDResizeOverlayPresenter.h"
#include "ads/render/DVAMRAIDResizeProperties.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/render/DVAViewController.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "dispatch/Dispatch.h"
#include "eventkit/Calendar.h"
#include "foundation/Text.h"
#include "foundation/Url.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string decoded(const std::string& text) { return foundation::percentDecode(text).value_or(text); }

// "rest" after the scheme, split at its first "?" into the recipient part and the lower-cased
// query parameters.
std::pair<std::string, std::map<std::string, std::string>> recipientAndParameters(const std::string& url,
                                                                                  std::size_t schemeLength) {
  const std::string rest = url.size() > schemeLength ? url.substr(schemeLength) : std::string();
  auto question = rest.find('?');
  if (question == std::string::npos) return {rest, {}};
  return {rest.substr(0, question), dva_dictionaryFromQueryParametersAndConvertKeysToLowercase(url, true)};
}

std::optional<std::string> parameter(const std::map<std::string, std::string>& parameters, const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

// The full-screen presentations ads asked for; those coming, on screen or still going are up.
std::vector<std::weak_ptr<DVAViewController>>& openerPresentations() {
  static std::vector<std::weak_ptr<DVAViewController>> presentations;
  return presentations;
}

constexpr const char* kExpandNotAllowed = "Expanding an ad is not allowed until the user interacts with the ad.";
constexpr const char* kResizeNotAllowed = "Resizing an ad is not allowed until the user interacts with the ad.";
constexpr const char* kCalendarNotAllowed =
    "Creating calendar events is not allowed until the user interacts with the ad.";

}  // namespace

const std::shared_ptr<DVAAd>& DVAOpenerSlot::ad() const {
  static const std::shared_ptr<DVAAd> none;
  return none;
}

DVAOpener::DVAOpener() = default;
DVAOpener::~DVAOpener() = default;

DVAAdView* DVAOpener::adView() const { return adViewAlive_.expired() ? nullptr : adView_; }

void DVAOpener::setAdView(DVAAdView* adView) {
  adView_ = adView;
  adViewAlive_ = adView ? adView->lifetime() : std::weak_ptr<const void>();
}

void DVAOpener::setURLLauncher(URLLauncher launcher) { launcher_ = std::move(launcher); }

messageui::Composers& DVAOpener::composers() const {
  return composers_ ? *composers_ : messageui::Composers::desktop();
}

// ---- gates ----

bool DVAOpener::hasHeaderProvidedAutoClickConfiguration() const {
  auto owner = slot();
  return owner && owner->ad() && owner->ad()->autoClickProtection().has_value();
}

bool DVAOpener::resolvedAutoClickProtectionEnabledState() const {
  if (!hasHeaderProvidedAutoClickConfiguration()) return autoClickProtectionEnabled_;
  auto protection = DVAAutoClickProtection::initWithDictionary(slot()->ad()->autoClickProtection());
  return protection && protection->enabled();
}

bool DVAOpener::shouldPerformOpenAction() {
  if (!resolvedAutoClickProtectionEnabledState()) return true;
  DVAAdView* view = adView();
  if (view && view->touched()) return true;
  notifyBlockedActionInAdView(view);
  return false;
}

DVAPressLedger& DVAOpener::pressLedger() const {
  if (pressLedger_) return *pressLedger_;
  if (DVAAdView* view = adView()) return view->pressLedger();
  return noPress_;
}

bool DVAOpener::publisherViewIsOnScreen() const {
  DVAAdView* view = adView();
  if (!view || !view->hasPublisherView()) return true;
  uikit::View* shown = view->publisherView();
  return shown && !(dva_visibleBounds(*shown) == uikit::Rect{});
}

bool DVAOpener::adPresentationIsUp() {
  auto& presentations = openerPresentations();
  std::erase_if(presentations, [](const auto& weak) {
    auto controller = weak.lock();
    return !controller || !controller->isPresentationUnderWay();
  });
  return !presentations.empty();
}

bool DVAOpener::isShownInItsOwnTopPresentation() const {
  // Only the ad's own page (its expanded view, its second page) in the newest presentation, with
  // nothing of any ad's over it: never an in-app browser, never a screen another ad opened.
  auto from = std::dynamic_pointer_cast<DVAAdAppViewController>(viewController());
  DVAAdView* view = adView();
  if (!from || !view || from->adView() != view || DVAViewController::escapeTarget() != from.get()) return false;
  if (!adPresentationIsUp()) return false;
  return openerPresentations().back().lock() == from;
}

std::optional<DVALeaveAppGate::Clock::time_point> DVAOpener::presentationPress(const std::string& what,
                                                                               PresentationRoom room) {
  // What the presentation would cover must be up: a full-screen ad that is still loading, or
  // loaded and not shown, is not presented, and nothing may come up over it.
  auto from = viewController();
  auto ad = std::dynamic_pointer_cast<DVAViewController>(from);
  if (!publisherViewIsOnScreen() || (ad ? !ad->isOnScreen() : (!from || !from->window()))) {
    pressLedger().refuse(what, "the ad is not on screen");
    return std::nullopt;
  }
  if (room != PresentationRoom::AlongOthers && adPresentationIsUp() &&
      !(room == PresentationRoom::OverItsOwn && isShownInItsOwnTopPresentation())) {
    pressLedger().refuse(what, "another full-screen ad an ad opened is still on screen");
    return std::nullopt;
  }
  return pressLedger().pressFor(what);
}

bool DVAOpener::didPresent(const std::shared_ptr<DVAViewController>& controller,
                           DVALeaveAppGate::Clock::time_point press, bool counted) {
  // A presentation that did not start took nothing: no click, no ping, nothing spent.
  if (!controller || !controller->isRetainingItself()) return false;
  if (counted) openerPresentations().push_back(controller);
  pressLedger().spend(press);
  return true;
}

bool DVAOpener::mayRaiseDialog(const std::string& what) { return pressLedger().use(what); }

bool DVAOpener::shouldPerformOpenActionWithOrientations(unsigned mask) {
  // Orientations the application does not support where the ad is: no click gate is asked.
  if (DVAAdView* view = adView(); view && !dva_supportsOrientations(*view, mask)) return false;
  if ((supportedInterfaceOrientations_ & mask) == 0) return false;
  return shouldPerformOpenAction();
}

void DVAOpener::notifyBlockedActionInAdView(DVAAdView* view) {
  if (hasHeaderProvidedAutoClickConfiguration()) {
    auto protection = DVAAutoClickProtection::initWithDictionary(slot()->ad()->autoClickProtection());
    if (protection) protection->reportSpamOpenActionWithNavigationURLString(navigationURL_);
    return;
  }
  foundation::Dictionary info;
  if (view && !view->adDebugDialog().empty()) info["debugDialog"] = view->adDebugDialog();
  if (!navigationURL_.empty()) info["navigationURL"] = navigationURL_;
  if (auto core = DVASDKCoreController::sharedInstance().activeSDKCoreWebView()) {
    core->postJSNotification("navigationBlocked", info);
  }
}

std::optional<std::string> DVAOpener::confirmationMessageForURL(const std::string& url) const {
  // In any case: the desktop places the same call for "TEL:" as for "tel:", so it asks the same.
  const auto scheme = foundation::urlScheme(url);
  if (!scheme) return std::nullopt;
  // The ad host's table adds to the defaults: a call is never placed on one press without the
  // player's answer, whatever the host stored.
  std::map<std::string, std::string> table{{"tel", "Call"}, {"facetime", "FaceTime"}};
  if (auto stored = DVAFlagStore::standard().stringDictionary("clickthrough_confirm_schemes")) {
    for (const auto& [key, title] : *stored) {
      if (!title.empty()) table[foundation::text::toLower(key)] = title;
    }
  }
  if (auto it = table.find(*scheme); it != table.end()) return it->second;
  return std::nullopt;
}

// ---- bookkeeping ----

void DVAOpener::didOpen(DVALeaveAppGate::Clock::time_point press) {
  // The press's click may have been counted already: by the link the same press clicked.
  if (auto owner = slot()) {
    DVAPressLedger& ledger = pressLedger();
    if (ledger.countClick(press, DVAPressLedger::ClickRecord::Statistics)) owner->adWasClicked();
    if (ledger.countClick(press, DVAPressLedger::ClickRecord::Ping)) owner->pingClickURLs();
  }
}

void DVAOpener::didOpenInApp(DVALeaveAppGate::Clock::time_point press) {
  didOpen(press);
  if (auto observer = delegate()) observer->didOpenInApplication();
}

void DVAOpener::didOpenExternalApp(DVALeaveAppGate::Clock::time_point press) {
  didOpen(press);
  if (auto observer = delegate()) observer->didLeaveApplication();
}

// ---- leaving the app ----

bool DVAOpener::launch(const std::string& url) {
  bool opened = launcher_ ? launcher_(url) : uikit::Application::shared().openURL(url);
  // An opener without a slot serves a view that traces its own opens (the search banner).
  if (auto owner = slot(); owner && DVAAdTraceEnabled()) {
    DVAAdTraceRecord(owner->adTraceFormat(), owner->adUnitID(), "open_url", {{"url", url}, {"opened", opened}});
  }
  return opened;
}

bool DVAOpener::openApp(const std::string& url) { return openAppGated(url, true, std::nullopt); }

bool DVAOpener::openAppForUserAction(const std::string& url) {
  // A button of ours the user just pressed stands for the press on the ad.
  return openAppGated(url, false, DVALeaveAppGate::Clock::now());
}

bool DVAOpener::openAppGated(const std::string& url, bool gated, std::optional<DVALeaveAppGate::Clock::time_point> press) {
  if (url.empty()) return false;
  if (gated && !shouldPerformOpenAction()) return false;
  // Checked before any confirmation: the user is never asked about what may not leave anyway.
  std::optional<DVALeaveAppGate::Clock::time_point> click;
  if (press && DVALeaveAppGate::allowedScheme(url))
    click = press;
  else
    click = pressLedger().pressToOpen(url);
  if (!click) return false;
  // A press given here is the player's own act (a button of ours, the question answered, the
  // store sheet the ad's press brought up): not the ad asking while it may be off screen.
  const bool userActed = press.has_value();
  if (!userActed && !publisherViewIsOnScreen()) {
    pressLedger().refuseURL(url, "the ad is not on screen");
    return false;
  }
  // Mail and messages take the composers' road whichever way the ad asked for them.
  if (auto scheme = DVALeaveAppGate::allowedScheme(url); scheme && (*scheme == "mailto" || *scheme == "sms")) {
    return composeGated(url, *scheme, press);
  }
  if (auto title = confirmationMessageForURL(url); title && !allowedAppURLs_.contains(url)) {
    confirmClickToURLMessage(url, *title, gated, *click);
    return false;
  }
  // Only an open the desktop took counts as a click that left the app.
  if (!launch(url)) return false;
  pressLedger().spend(*click);
  didOpenExternalApp(*click);
  auto owner = slot();
  if (owner) owner->adWillLeaveApplication();
  didOpenAnotherApplication_ = true;
  if (owner) owner->willLeaveAppDueToClick();
  return true;
}

void DVAOpener::confirmClickToURLMessage(const std::string& url, const std::string& title, bool gated,
                                         DVALeaveAppGate::Clock::time_point click) {
  std::erase_if(confirmationAlertURLs_, [](const auto& entry) { return entry.second.alert.expired(); });
  if (hasPendingDialog()) {
    DVALogger::sharedInstance().logPublicMessage(
        DVALeaveAppGate::refusalLine("\"" + url.substr(0, url.find(':') + 1) + "...\"", "the ad already has a dialog up"));
    return;
  }
  // The confirmation uses the press up: the user's answer, not the ad, decides what follows.
  pressLedger().spend(click);
  auto colon = url.find(':');
  auto alert = uikit::AlertController::alertControllerWithTitle(std::string(), url.substr(colon + 1));
  const std::uint64_t id = ++nextAlertID_;
  std::weak_ptr<const char> alive = alive_;
  auto answer = [this, alive, id](std::size_t index) {
    return [this, alive, id, index](const uikit::AlertAction&) {
      if (!alive.expired()) alertViewClickedButtonAtIndex(id, index);
    };
  };
  alert->addAction({"Cancel", uikit::AlertActionStyle::Cancel, answer(0)});
  alert->addAction({title, uikit::AlertActionStyle::Default, answer(1)});
  confirmationAlertURLs_[id] = {alert, url, gated, click};
  presentAlert(alert);
}

void DVAOpener::alertViewClickedButtonAtIndex(std::uint64_t alert, std::size_t index) {
  auto it = confirmationAlertURLs_.find(alert);
  if (it == confirmationAlertURLs_.end()) return;
  PendingConfirmation pending = std::move(it->second);
  confirmationAlertURLs_.erase(it);
  if (index != 1) return;
  if (DVAHasRoom("confirmed app URLs of an ad", allowedAppURLs_.size(), kDVAMaximumListEntries)) allowedAppURLs_.insert(pending.url);
  // The user's answer lets the URL leave; the click it counts is the press that asked.
  openAppGated(pending.url, pending.gated, pending.press);
}

// ---- the store ----

std::shared_ptr<storekit::ProductSheet> DVAOpener::makeProductSheet() const {
  if (productSheetFactory_) {
    if (auto sheet = productSheetFactory_()) return sheet;
  }
  return std::make_shared<storekit::UnavailableProductSheet>();
}

void DVAOpener::loadProductSheet(const std::shared_ptr<storekit::ProductSheet>& sheet, const std::string& productID,
                                 std::function<void(bool loaded)> done) {
  std::weak_ptr<const char> alive = alive_;
  // The completion keeps the sheet until the load ends.
  sheet->loadProduct(productID, [alive, sheet, done = std::move(done)](const std::optional<std::string>& error) {
    if (alive.expired()) return;
    if (error) DVALogger::sharedInstance().logPublicMessage("Could not load the store's product page: " + *error);
    done(!error);
  });
}

void DVAOpener::openInAppStoreWithProductIDFallbackURLShouldWaitForFetch(const std::string& productID,
                                                                         const std::string& fallbackURL, bool wait) {
  if (!shouldPerformOpenAction()) return;
  if (auto cached = cachedStoreProductViewController_.find(productID);
      cached != cachedStoreProductViewController_.end()) {
    auto sheet = cached->second;
    cachedStoreProductViewController_.erase(cached);
    if (auto press = presentProductSheet(*sheet))
      didOpenInApp(*press);
    else
      openApp(fallbackURL);
    return;
  }
  auto sheet = makeProductSheet();
  std::optional<DVALeaveAppGate::Clock::time_point> shownOn;
  if (!wait && (shownOn = presentProductSheet(*sheet))) didOpenInApp(*shownOn);
  loadProductSheet(sheet, productID, [this, sheet, wait, fallbackURL, shownOn](bool loaded) {
    if (loaded) {
      if (!wait) return;
      if (auto press = presentProductSheet(*sheet))
        didOpenInApp(*press);
      else
        openApp(fallbackURL);
      return;
    }
    // Whether or not the sheet got on screen, the click still goes to the fallback page: a sheet
    // that could not load hands it the press it used, the one thing that press asked for.
    if (sheet->isPresented()) sheet->dismiss();
    openAppGated(fallbackURL, true, shownOn);
  });
}

std::optional<DVALeaveAppGate::Clock::time_point> DVAOpener::presentProductSheet(storekit::ProductSheet& sheet) {
  auto press = pressLedger().pressFor("the store's product page");
  if (!press || !sheet.present()) return std::nullopt;
  pressLedger().spend(*press);
  return press;
}

void DVAOpener::fetchInAppStoreForProductID(const std::string& productID) {
  if (productID.empty() || cachedStoreProductViewController_.contains(productID)) return;
  auto sheet = makeProductSheet();
  loadProductSheet(sheet, productID, [this, sheet, productID](bool loaded) {
    if (loaded) cachedStoreProductViewController_.emplace(productID, sheet);
  });
}

void DVAOpener::openInAppStoreFallbackURL(const std::string& productID, const std::string& fallbackURL) {
  if (!shouldPerformOpenAction()) return;
  auto sheet = makeProductSheet();
  loadProductSheet(sheet, productID, [this, sheet, fallbackURL](bool loaded) {
    if (auto press = loaded && viewController() ? presentProductSheet(*sheet) : std::nullopt) {
      didOpenInApp(*press);
      return;
    }
    openApp(fallbackURL);
  });
}

// ---- purchases ----

void DVAOpener::openInAppPurchaseQuantityReportingURLStringFormats(
    const std::string& productID, long quantity, const std::vector<std::string>& reportingURLStringFormats) {
  if (!shouldPerformOpenAction()) return;
  const auto press = pressLedger().pressFor("a purchase");
  if (!press) return;
  pressLedger().spend(*press);
  auto purchase = DVAInAppPurchase::initWithViewController(std::dynamic_pointer_cast<DVAViewController>(viewController()));
  purchase->setProductID(productID);
  purchase->setQuantity(quantity);
  purchase->setReportingURLStringFormats(reportingURLStringFormats);
  if (auto owner = slot()) owner->didReceiveInAppPurchase(purchase);
  didOpenInApp(*press);
}

// ---- the in-app browser ----

bool DVAOpener::openBrowserToURLSupportedOrientations(const std::string& url, unsigned mask) {
  // The browser shows web pages only: a call, a message, a mail or a URL that may not leave goes
  // the way a link to it would, on the same press, and no empty browser comes up for it.
  if (auto scheme = DVALeaveAppGate::allowedScheme(url); !url.empty() && scheme != "http" && scheme != "https") {
    return openApp(url);
  }
  if (!shouldPerformOpenActionWithOrientations(mask) || !canOpenContent(!url.empty())) return false;
  // An expanded ad may open its landing page over itself.
  auto press = presentationPress("the in-app browser", PresentationRoom::OverItsOwn);
  if (!press) return false;
  auto from = viewController();
  auto browser = std::make_shared<DVABrowserViewController>();
  browser->setSupportedInterfaceOrientations(mask);
  browser->setSlot(std::dynamic_pointer_cast<DVARenderSlot>(slot()));
  browser->setOpenerSlot(slot_);
  browser->loadReferringURL(url, referringURL_);
  if (browserPresenter_) {
    browserPresenter_(browser, *from);
    pressLedger().spend(*press);
  } else {
    browser->presentFromViewControllerCompletion(from.get(), {});
    if (!didPresent(browser, *press)) return false;
  }
  didOpenInApp(*press);
  return true;
}

// ---- MRAID hand-offs ----

void DVAOpener::reportMRAIDError(const std::string& message, const std::string& action) const {
  auto owner = slot();
  auto handler = owner && owner->ad() ? owner->ad()->MRAIDEventHandler() : nullptr;
  if (handler)
    handler->handleErrorAction(message, action);
  else
    DVALogger::sharedInstance().logPublicMessage(message);
}

void DVAOpener::disableAutoCollapseForResize() {
  auto controller = std::dynamic_pointer_cast<DVAViewController>(viewController());
  auto resize = controller ? std::dynamic_pointer_cast<DVAMRAIDResizeOverlayPresenter>(controller->presenter()) : nullptr;
  if (resize) resize->setDismissToDefaultState(false);
}

void DVAOpener::configureOverlayOrientationsUsingCustomClose(DVAAdAppViewController& overlay, unsigned mask,
                                                             bool customClose) {
  overlay.setSupportedInterfaceOrientations(mask);
  overlay.setSlot(std::dynamic_pointer_cast<DVARenderSlot>(slot()));
  overlay.setUseCustomClose(customClose);
}

void DVAOpener::openWebAppSupportedOrientationsUsingCustomClose(const std::string& url, unsigned mask,
                                                                bool customClose) {
  if (!shouldPerformOpenActionWithOrientations(mask)) return reportMRAIDError(kExpandNotAllowed, "expand");
  if (!canOpenContent(!url.empty())) return;
  auto press = presentationPress("a full-screen ad");
  if (!press) return reportMRAIDError(kExpandNotAllowed, "expand");
  auto overlay = DVASupplementalAdAppViewController::init();
  configureOverlayOrientationsUsingCustomClose(*overlay, mask, customClose);
  overlay->load(url);
  overlay->presentFromViewControllerCompletion(viewController().get(), {});
  if (!didPresent(overlay, *press)) return;
  disableAutoCollapseForResize();
  didOpenInApp(*press);
}

void DVAOpener::openWebAppWithHTMLSupportedOrientationsUsingCustomClose(const std::string& html, unsigned mask,
                                                                        bool customClose) {
  if (!shouldPerformOpenActionWithOrientations(mask)) return reportMRAIDError(kExpandNotAllowed, "expand");
  if (!canOpenContent(!html.empty())) return;
  auto press = presentationPress("a full-screen ad");
  if (!press) return reportMRAIDError(kExpandNotAllowed, "expand");
  auto overlay = DVASupplementalAdAppViewController::init();
  configureOverlayOrientationsUsingCustomClose(*overlay, mask, customClose);
  overlay->loadHTMLBaseURL(html, "");
  overlay->presentFromViewControllerCompletion(viewController().get(), {});
  if (!didPresent(overlay, *press)) return;
  disableAutoCollapseForResize();
  didOpenInApp(*press);
}

void DVAOpener::expandToWebAppWithSupportedOrientationsUsingCustomClose(unsigned mask, bool customClose) {
  if (!shouldPerformOpenActionWithOrientations(mask)) return reportMRAIDError(kExpandNotAllowed, "expand");
  DVAAdView* view = adView();
  if (!canOpenContent(view != nullptr)) return;
  auto press = presentationPress("a full-screen ad");
  if (!press) return reportMRAIDError(kExpandNotAllowed, "expand");
  std::shared_ptr<DVAMRAIDResizeOverlayPresenter> resize;
  if (auto current = std::dynamic_pointer_cast<DVAViewController>(viewController())) {
    resize = std::dynamic_pointer_cast<DVAMRAIDResizeOverlayPresenter>(current->presenter());
    if (!resize) return;  // the ad already fills a full-screen controller
  }
  if (resize) resize->setDismissToDefaultState(false);
  auto controller = DVAExpandedAdAppViewController::initWithAdView(view);
  configureOverlayOrientationsUsingCustomClose(*controller, mask, customClose);
  std::weak_ptr<const void> alive = view->lifetime();
  controller->setDismissalCompletion([view, alive] {
    if (alive.expired()) return;
    view->dispatchSDKEvent("collapsed", {});
    view->dispatchSDKEvent("onStateChanged", {{"state", "default"}});
  });
  controller->presentFromViewControllerCompletion(viewController().get(), [view, alive] {
    if (!alive.expired()) view->dispatchSDKEvent("onStateChanged", {{"state", "expanded"}});
  });
  if (!didPresent(controller, *press)) {
    if (resize) resize->setDismissToDefaultState(true);
    // Never shown: its dismissal completion must not tell the creative it collapsed.
    controller->setDismissalCompletion({});
    return;
  }
  view->dispatchSDKEvent("expanding", {});
  didOpenInApp(*press);
}

void DVAOpener::openWebAppWithResizeProperties(const DVAMRAIDResizeProperties& properties) {
  if (!shouldPerformOpenAction()) return reportMRAIDError(kResizeNotAllowed, "resize");
  DVAAdView* view = adView();
  std::weak_ptr<const void> alive = view ? view->lifetime() : std::weak_ptr<const void>();
  auto notice = [view, alive, size = properties.size()] {
    if (alive.expired()) return;
    view->dispatchSDKEvent("onStateChanged", {{"state", "resized"}});
    view->dispatchSDKEvent("onSizeChanged", {{"width", size.width}, {"height", size.height}});
  };
  if (!canOpenContent(view != nullptr)) return;
  // A resize that puts any part of the ad outside its own slot (larger, or moved) covers the game
  // as an expansion does: it needs the player's press on the ad (unless it already covers more),
  // and while it covers more its close control is drawn and Escape collapses it. Only a resize
  // that used a press counts as a click.
  const char* leaving = "a resized ad beyond its slot";
  std::optional<DVALeaveAppGate::Clock::time_point> press;
  if (auto current = std::dynamic_pointer_cast<DVAViewController>(viewController())) {
    auto resize = std::dynamic_pointer_cast<DVAMRAIDResizeOverlayPresenter>(current->presenter());
    if (!resize) return;
    if (resize->leavesItsSlot(properties) && !resize->coversMoreThanItsSlot() &&
        !(press = presentationPress(leaving, PresentationRoom::AlongOthers))) {
      return reportMRAIDError(kResizeNotAllowed, "resize");
    }
    const bool valid = resize->resizePropertiesAreValidRelativeToView(properties);
    resize->setResizeProperties(properties);
    // Refused properties ("onError" told) change nothing.
    if (!valid) return;
    resize->repositionContentIfNeeded();
    if (auto app = std::dynamic_pointer_cast<DVAAdAppViewController>(current)) {
      app->setCustomClosePosition(properties.customClosePosition());
      app->setUseCustomClose(!resize->coversMoreThanItsSlot());
    }
    current->coverageMayHaveChanged();
    notice();
    if (press) {
      pressLedger().spend(*press);
      didOpen(*press);
    }
    return;
  }
  auto controller = DVAExpandedAdAppViewController::initWithAdView(view);
  auto presenter = DVAMRAIDResizeOverlayPresenter::initWithReferenceView(view->superview());
  if (!presenter) return;
  presenter->setSlotFrame(view->frame());
  const bool leaves = presenter->leavesItsSlot(properties);
  if (leaves && !(press = presentationPress(leaving, PresentationRoom::AlongOthers))) return reportMRAIDError(kResizeNotAllowed, "resize");
  configureOverlayOrientationsUsingCustomClose(*controller, kOrientationMaskAll, !leaves);
  auto owner = slot();
  if (owner && owner->ad()) presenter->setMRAIDEventHandler(owner->ad()->MRAIDEventHandler());
  presenter->setResizeProperties(properties);
  controller->setPresenter(presenter);
  controller->setCustomClosePosition(properties.customClosePosition());
  std::weak_ptr<DVAMRAIDResizeOverlayPresenter> weakPresenter = presenter;
  controller->setDismissalCompletion([view, alive, weakPresenter] {
    auto presenter = weakPresenter.lock();
    if (!alive.expired() && (!presenter || presenter->dismissToDefaultState())) {
      view->dispatchSDKEvent("onStateChanged", {{"state", "default"}});
    }
  });
  controller->presentFromViewControllerCompletion(viewController().get(), notice);
  if (!controller->isRetainingItself()) {
    // Never shown (properties refused, no window): nothing to collapse from.
    controller->setDismissalCompletion({});
    return;
  }
  if (!press) return;
  pressLedger().spend(*press);
  didOpenInApp(*press);
}

void DVAOpener::openCalendarWithDictionary(const foundation::Dictionary& parameters) {
  DVAMRAIDCalendarProperties properties(parameters);
  // An event needs at least its start.
  if (!properties.startTime()) {
    return reportMRAIDError("Could not fully parse event dictionary: " + foundation::describe(parameters),
                            "createCalendarEvent");
  }
  if (!shouldPerformOpenAction()) return reportMRAIDError(kCalendarNotAllowed, "createCalendarEvent");
  const auto click = pressLedger().pressFor("the calendar");
  if (!click) return reportMRAIDError(kCalendarNotAllowed, "createCalendarEvent");
  eventkit::CalendarEvent event;
  event.title = properties.eventDescription().value_or("");
  event.notes = properties.summary().value_or("");
  event.location = properties.location().value_or("");
  event.start = properties.startTime()->timePoint();
  event.end = properties.endTime() ? properties.endTime()->timePoint() : event.start;
  std::string why;
  auto& calendar = eventkit::Calendar::shared();
  if (calendar.canAddEvents() && calendar.addEvent(event, why)) {
    pressLedger().spend(*click);
    didOpenInApp(*click);
    return;
  }
  if (!why.empty()) DVALogger::sharedInstance().logPublicMessage(why);
  if (DVAAdView* view = adView()) view->postJSNotification("onCalendarEventCanceled", std::nullopt);
}

bool DVAOpener::hasPendingDialog() const { return pressLedger().hasDialogUp(); }

bool DVAOpener::presentAlert(const std::shared_ptr<uikit::AlertController>& alert) {
  if (hasPendingDialog()) return false;
  pressLedger().setDialog(alert);
  if (alertPresenter_)
    alertPresenter_(alert);
  else if (auto controller = viewController())
    controller->presentAlert(alert);
  else
    alert->present(nullptr);
  return true;
}

// ---- composers ----

messageui::MailComposition DVAOpener::mailCompositionFromURL(const std::string& url) {
  auto [recipient, parameters] = recipientAndParameters(url, 7);  // "mailto:"
  messageui::MailComposition mail;
  if (!recipient.empty()) mail.to.push_back(decoded(recipient));
  if (auto cc = parameter(parameters, "cc")) mail.cc = splitOn(*cc, ',');
  if (auto bcc = parameter(parameters, "bcc")) mail.bcc = splitOn(*bcc, ',');
  mail.subject = parameter(parameters, "subject");
  mail.body = parameter(parameters, "body");
  return mail;
}

messageui::MessageComposition DVAOpener::messageCompositionFromURL(const std::string& url) {
  auto [recipients, parameters] = recipientAndParameters(url, 4);  // "sms:"
  messageui::MessageComposition message;
  if (!recipients.empty()) {
    for (const auto& recipient : splitOn(recipients, ',')) message.recipients.push_back(decoded(recipient));
  }
  message.subject = parameter(parameters, "subject");
  message.body = parameter(parameters, "body");
  return message;
}

bool DVAOpener::openEmailComposer(const std::string& url) {
  if (!shouldPerformOpenAction()) return false;
  if (!pressLedger().pressToOpen(url) || DVALeaveAppGate::allowedScheme(url) != "mailto") return false;
  return composeGated(url, "mailto", std::nullopt);
}

bool DVAOpener::openSmsComposer(const std::string& url) {
  if (!shouldPerformOpenAction()) return false;
  if (!pressLedger().pressToOpen(url) || DVALeaveAppGate::allowedScheme(url) != "sms") return false;
  return composeGated(url, "sms", std::nullopt);
}

bool DVAOpener::composeGated(const std::string& url, const std::string& scheme,
                             std::optional<DVALeaveAppGate::Clock::time_point> press) {
  // The composer is the desktop's own window, so no controller of ours has to present it.
  if (scheme == "mailto") {
    if (!composers().canSendMail()) return false;
    auto mail = mailCompositionFromURL(url);
    return presentComposer(
        url, press, [this, mail] { return composers().composeMail(mail); }, 0);
  }
  if (!composers().canSendText()) return false;
  auto message = messageCompositionFromURL(url);
  return presentComposer(
      url, press, [this, message] { return composers().composeMessage(message); }, 0);
}

bool DVAOpener::viewControllerIsBusy() const {
  // An ad controller turns its view's input off while it comes or goes.
  auto controller = std::dynamic_pointer_cast<DVAViewController>(viewController());
  return controller && controller->isViewLoaded() && !controller->view().isUserInteractionEnabled();
}

bool DVAOpener::presentComposer(const std::string& url, std::optional<DVALeaveAppGate::Clock::time_point> press,
                                std::function<bool()> compose, int attempt) {
  if (!shouldPerformOpenAction()) return false;
  if (viewControllerIsBusy()) {
    // A transition is running; wait for it, but not for ever.
    if (attempt >= kComposerPresentationMaxRetries) {
      DVALogger::sharedInstance().logPublicMessage("The composer was not shown: the ad's screen stayed busy.");
      return false;
    }
    std::weak_ptr<const char> alive = alive_;
    dispatch::main().after(std::chrono::milliseconds(kComposerRetryDelayMilliseconds),
                           [this, alive, url, press, compose = std::move(compose), attempt] {
                             if (!alive.expired()) presentComposer(url, press, compose, attempt + 1);
                           });
    return false;
  }
  // The ad's press is asked for at each try: while the screen was busy it may have been used, or
  // a new ad may have come into the view.
  const auto click = press ? press : pressLedger().pressToOpen(url);
  if (!click || !compose()) return false;
  pressLedger().spend(*click);
  didOpenInApp(*click);
  return true;
}

}  // namespace brimvale::ads
