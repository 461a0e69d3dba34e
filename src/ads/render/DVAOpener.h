#pragma once
// Where a creative's click becomes an action: leaving the app for another handler (the desktop's
// default handler for the URL, through GIO), the store's product sheet, the in-app browser, the
// mail and message composers, purchases, and the MRAID hand-offs (web app, expand, resize,
// calendar). Every action passes the click gate first and, when it goes ahead, tells the slot the
// ad was clicked. The desktop services are replaceable so tests record instead.
// Main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ads/core/DVALeaveAppGate.h"
#include "ads/core/DVAPressLedger.h"
#include "foundation/Value.h"
#include "messageui/Composer.h"
#include "storekit/ProductSheet.h"
#include "uikit/Alert.h"
#include "uikit/ViewController.h"

namespace brimvale::ads {

class DVAAd;
class DVAAdView;
class DVAAutoClickProtection;
class DVAInAppPurchase;
class DVABrowserViewController;
class DVAAdAppViewController;
class DVAMRAIDResizeProperties;
class DVAViewController;

// What the opener and the ad view's delegate need of the slot that shows the ad.
class DVAOpenerSlot {
public:
  virtual ~DVAOpenerSlot() = default;
  // True for an MRAID ad: its user-clicked web links open in the browser, not in the ad view.
  virtual bool isMRAIDEnabled() const = 0;
  // How the ad trace names the slot: "banner", "interstitial", "rewarded" or "native".
  virtual std::string adTraceFormat() const = 0;
  virtual std::string adUnitID() const = 0;
  // The ad on show (its click protection, MRAID handler and statistics); none by default.
  virtual const std::shared_ptr<DVAAd>& ad() const;
  virtual void adWasClicked() {}
  virtual void pingClickURLs() {}
  virtual void adWillLeaveApplication() {}
  virtual void willLeaveAppDueToClick() {}
  // The URL a click on `url` opens.
  virtual std::string gestureClickURLWithURL(const std::string& url) { return url; }
  // A creative's purchase offer, for whoever takes the slot's purchases.
  virtual void didReceiveInAppPurchase(const std::shared_ptr<DVAInAppPurchase>& /*purchase*/) {}
};

// An optional observer of the opener.
class DVAOpenerDelegate {
public:
  virtual ~DVAOpenerDelegate() = default;
  virtual void didLeaveApplication() {}
  virtual void didOpenInApplication() {}
};

class DVAOpener {
public:
  // Hands a URL to the desktop; false when nothing took it.
  using URLLauncher = std::function<bool(const std::string& url)>;
  // Shows a confirmation alert (the alert's buttons carry the answer).
  using AlertPresenter = std::function<void(const std::shared_ptr<uikit::AlertController>& alert)>;
  // Puts the in-app browser on screen above `from` (by default its own full-screen presentation).
  using BrowserPresenter =
      std::function<void(const std::shared_ptr<DVABrowserViewController>& browser, uikit::ViewController& from)>;

  // Interface orientation masks.
  static constexpr unsigned kOrientationMaskPortrait = 6;
  static constexpr unsigned kOrientationMaskLandscape = 24;
  static constexpr unsigned kOrientationMaskAll = 30;
  // The composer waits this long for a busy controller, at most kComposerPresentationMaxRetries
  // times, and then gives up.
  static constexpr unsigned kComposerRetryDelayMilliseconds = 250;
  static constexpr int kComposerPresentationMaxRetries = 20;

  DVAOpener();
  ~DVAOpener();
  DVAOpener(const DVAOpener&) = delete;
  DVAOpener& operator=(const DVAOpener&) = delete;

  // ---- properties ----
  // The URL the ad view last tried to load.
  const std::string& navigationURL() const { return navigationURL_; }
  void setNavigationURL(std::string url) { navigationURL_ = std::move(url); }
  // The page of the ad at a banner click; handed to the in-app browser as the referrer.
  const std::string& referringURL() const { return referringURL_; }
  void setReferringURL(std::string url) { referringURL_ = std::move(url); }
  std::shared_ptr<uikit::ViewController> viewController() const { return viewController_.lock(); }
  void setViewController(std::weak_ptr<uikit::ViewController> controller) {
    viewController_ = std::move(controller);
  }
  std::shared_ptr<DVAOpenerSlot> slot() const { return slot_.lock(); }
  void setSlot(std::weak_ptr<DVAOpenerSlot> slot) { slot_ = std::move(slot); }
  std::shared_ptr<DVAOpenerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<DVAOpenerDelegate> delegate) { delegate_ = std::move(delegate); }
  // Null once the view is gone.
  DVAAdView* adView() const;
  void setAdView(DVAAdView* adView);
  // The local protection switch, used when the ad brings no configuration of its own.
  bool autoClickProtectionEnabled() const { return autoClickProtectionEnabled_; }
  void setAutoClickProtectionEnabled(bool enabled) { autoClickProtectionEnabled_ = enabled; }
  // Set whenever an open left the app for another handler.
  bool didOpenAnotherApplication() const { return didOpenAnotherApplication_; }
  void setDidOpenAnotherApplication(bool opened) { didOpenAnotherApplication_ = opened; }
  // The orientations the application can show its ads in: a desktop window shows any.
  unsigned supportedInterfaceOrientations() const { return supportedInterfaceOrientations_; }
  void setSupportedInterfaceOrientations(unsigned mask) { supportedInterfaceOrientations_ = mask; }
  // Preloaded product sheets by product ID.
  const std::map<std::string, std::shared_ptr<storekit::ProductSheet>>& cachedStoreProductViewController() const {
    return cachedStoreProductViewController_;
  }

  // ---- actions ----
  // Leaves the app for the URL's handler. True when the URL was handed to the desktop; false when
  // the gate refused it, it waits for the user's confirmation, or nothing took it.
  bool openApp(const std::string& url);
  // The same for an open the user asked for with a button of ours (the browser's open-outside
  // button): no click gate.
  bool openAppForUserAction(const std::string& url);
  // The store's product sheet; when it cannot be shown, the fallback URL is opened instead.
  void openInAppStoreWithProductIDFallbackURLShouldWaitForFetch(const std::string& productID,
                                                                const std::string& fallbackURL, bool wait);
  // Preloads a product sheet for a later in_app_store action (no gate, nothing shown).
  void fetchInAppStoreForProductID(const std::string& productID);
  void openInAppStoreFallbackURL(const std::string& productID, const std::string& fallbackURL);
  void openInAppPurchaseQuantityReportingURLStringFormats(const std::string& productID, long quantity,
                                                          const std::vector<std::string>& reportingURLStringFormats);
  // The in-app browser, shown in `mask`'s orientations; true when it was put on screen. A URL it
  // cannot show (any but an http(s) page) takes the road its scheme names, as openApp does: the
  // call question, a composer, or a refusal; true when it left.
  bool openBrowserToURLSupportedOrientations(const std::string& url, unsigned mask);
  // MRAID hand-offs: a second ad full screen (from a URL or HTML), the ad itself expanded full
  // screen or resized over the app, a calendar event through the desktop's calendar.
  void openWebAppSupportedOrientationsUsingCustomClose(const std::string& url, unsigned mask, bool customClose);
  void openWebAppWithHTMLSupportedOrientationsUsingCustomClose(const std::string& html, unsigned mask,
                                                               bool customClose);
  void expandToWebAppWithSupportedOrientationsUsingCustomClose(unsigned mask, bool customClose);
  void openWebAppWithResizeProperties(const DVAMRAIDResizeProperties& properties);
  void openCalendarWithDictionary(const foundation::Dictionary& parameters);
  // Shows an alert of ours (the confirmation and the picture's permission). An ad has at most
  // one such dialog up at a time: false, and nothing shown, while another is still unanswered.
  bool presentAlert(const std::shared_ptr<uikit::AlertController>& alert);
  // True while a dialog this ad raised waits for the user's answer.
  bool hasPendingDialog() const;
  // "mailto:" and "sms:" URLs, to the desktop's composers; true when one took the composition.
  bool openEmailComposer(const std::string& url);
  bool openSmsComposer(const std::string& url);

  // ---- gates ----
  // With protection on, only an ad the user has touched may open anything; a refused open is
  // reported (to the ad's report URLs, or to the core page).
  bool shouldPerformOpenAction();
  // False, without the click gate, when the application cannot show any orientation of `mask`.
  bool shouldPerformOpenActionWithOrientations(unsigned mask);
  bool canOpenContent(bool hasContent) const { return hasContent && viewController() != nullptr; }
  bool resolvedAutoClickProtectionEnabledState() const;
  bool hasHeaderProvidedAutoClickConfiguration() const;
  void notifyBlockedActionInAdView(DVAAdView* adView);
  // Where the player's press on the ad is kept and spent: the ledger set here (a view of the
  // opener's owner that is no ad view, such as the search banner's page), else the ad view's; with
  // neither, one that never has a press.
  DVAPressLedger& pressLedger() const;
  void setPressLedger(std::shared_ptr<DVAPressLedger> ledger) { pressLedger_ = std::move(ledger); }
  // What else a presentation may come over.
  enum class PresentationRoom {
    // Nothing an ad asked for may be up.
    Alone,
    // Alone, or over the ad's own presentation (its expanded view, its second page) while that is
    // the topmost one and shows the ad asking.
    OverItsOwn,
    // Whatever is up.
    AlongOthers
  };
  // The press that lets the ad take the screen with `what` now, or nothing (the refusal logged
  // once): the screen it would cover is up (a full-screen ad that is loading, or loaded and not
  // shown, counts as not presented), no full-screen presentation an ad asked for is up beyond what
  // `room` allows, and the player pressed this ad within the click window with a press that has not
  // let it leave or take the screen yet. The caller spends the press once the presentation is up.
  std::optional<DVALeaveAppGate::Clock::time_point> presentationPress(const std::string& what,
                                                                      PresentationRoom room = PresentationRoom::Alone);
  // False while the player's press on a native ad named a view of the publisher's (the ad's page
  // runs hidden) and that view is not on screen, or has gone: then the page's asks are refused.
  bool publisherViewIsOnScreen() const;
  // True while a full-screen presentation an ad asked for (a web-app page, the in-app browser,
  // an expanded ad) is coming, on screen or still going, whichever ad asked for it.
  static bool adPresentationIsUp();
  // A dialog the ad raises (a phone number's confirmation, the picture's permission, a purchase,
  // the store's sheet) needs the user's press on that ad, and one press raises one dialog: true,
  // with the press used up, when `what` may come up now; otherwise the refusal is logged once.
  bool mayRaiseDialog(const std::string& what);
  // The button title of the confirmation asked before opening `url`, or nothing. "tel:" and
  // "facetime:" always ask; the ad host's stored table adds schemes and may retitle any, never
  // takes a question away.
  std::optional<std::string> confirmationMessageForURL(const std::string& url) const;

  // ---- parsing, shared with tests ----
  static messageui::MailComposition mailCompositionFromURL(const std::string& url);
  static messageui::MessageComposition messageCompositionFromURL(const std::string& url);

  // ---- services (empty or null: the desktop's) ----
  void setURLLauncher(URLLauncher launcher);
  void setAlertPresenter(AlertPresenter presenter) { alertPresenter_ = std::move(presenter); }
  void setComposers(messageui::Composers* composers) { composers_ = composers; }
  void setProductSheetFactory(storekit::ProductSheetFactory factory) { productSheetFactory_ = std::move(factory); }
  void setBrowserPresenter(BrowserPresenter presenter) { browserPresenter_ = std::move(presenter); }

private:
  // `press`: the press this open goes ahead on, given by a button of ours the user pressed (or
  // the press a confirmation or a store sheet used); nothing: the ledger's.
  bool openAppGated(const std::string& url, bool gated, std::optional<DVALeaveAppGate::Clock::time_point> press);
  bool launch(const std::string& url);
  // Asks before `url` leaves on the press `click`, which the question uses up.
  void confirmClickToURLMessage(const std::string& url, const std::string& title, bool gated,
                                DVALeaveAppGate::Clock::time_point click);
  void alertViewClickedButtonAtIndex(std::uint64_t alert, std::size_t index);
  // Composes `url` once the ad's screen is not busy, on `press` (nothing: the ledger's press for
  // `url`, asked at each try); the press is used up when a composer took the message.
  bool presentComposer(const std::string& url, std::optional<DVALeaveAppGate::Clock::time_point> press,
                       std::function<bool()> compose, int attempt);
  // "mailto:" and "sms:" URLs that passed the gate: only the fields the composers know reach the
  // desktop, rebuilt from the URL. `press` as for presentComposer.
  bool composeGated(const std::string& url, const std::string& scheme,
                    std::optional<DVALeaveAppGate::Clock::time_point> press);
  // Counts `controller` as a presentation an ad asked for, if it came up (true), and spends the
  // press that let it. False, with nothing spent, when it could not be shown.
  bool didPresent(const std::shared_ptr<DVAViewController>& controller, DVALeaveAppGate::Clock::time_point press,
                  bool counted = true);
  bool viewControllerIsBusy() const;
  // True while this opener's ad view is what the topmost full-screen presentation shows, and that
  // presentation is one an ad opened (the ad's expanded view or its second page).
  bool isShownInItsOwnTopPresentation() const;
  std::shared_ptr<storekit::ProductSheet> makeProductSheet() const;
  // Shows the sheet right after the user's press (one not used up yet), which it uses up: the
  // press, or nothing when it was not shown.
  std::optional<DVALeaveAppGate::Clock::time_point> presentProductSheet(storekit::ProductSheet& sheet);
  void loadProductSheet(const std::shared_ptr<storekit::ProductSheet>& sheet, const std::string& productID,
                        std::function<void(bool loaded)> done);
  void reportMRAIDError(const std::string& message, const std::string& action) const;
  // A resized ad that opens more no longer goes back to "default" when it closes.
  void disableAutoCollapseForResize();
  void configureOverlayOrientationsUsingCustomClose(DVAAdAppViewController& overlay, unsigned mask, bool customClose);
  messageui::Composers& composers() const;
  // An action went ahead on `press`: its click is counted, unless the press's click was already.
  void didOpen(DVALeaveAppGate::Clock::time_point press);
  void didOpenInApp(DVALeaveAppGate::Clock::time_point press);
  void didOpenExternalApp(DVALeaveAppGate::Clock::time_point press);

  std::string navigationURL_;
  std::string referringURL_;
  std::weak_ptr<uikit::ViewController> viewController_;
  std::weak_ptr<DVAOpenerSlot> slot_;
  std::weak_ptr<DVAOpenerDelegate> delegate_;
  DVAAdView* adView_ = nullptr;
  std::weak_ptr<const void> adViewAlive_;
  bool autoClickProtectionEnabled_ = false;
  bool didOpenAnotherApplication_ = false;
  unsigned supportedInterfaceOrientations_ = kOrientationMaskAll;
  std::map<std::string, std::shared_ptr<storekit::ProductSheet>> cachedStoreProductViewController_;
  // One entry per confirmation alert on screen: the URL it asks about.
  struct PendingConfirmation {
    std::weak_ptr<uikit::AlertController> alert;
    std::string url;
    bool gated = true;
    DVALeaveAppGate::Clock::time_point press;  // the ad's press the question used
  };
  std::map<std::uint64_t, PendingConfirmation> confirmationAlertURLs_;
  std::uint64_t nextAlertID_ = 0;
  // URLs the user has confirmed; never asked about again.
  std::set<std::string> allowedAppURLs_;
  std::shared_ptr<DVAPressLedger> pressLedger_;
  // Asked when there is neither a ledger of the owner's nor an ad view: it never has a press.
  mutable DVAPressLedger noPress_;
  URLLauncher launcher_;
  AlertPresenter alertPresenter_;
  messageui::Composers* composers_ = nullptr;
  storekit::ProductSheetFactory productSheetFactory_;
  BrowserPresenter browserPresenter_;
  // Lets later main-loop blocks find out whether the opener is still there.
  std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

}  // namespace brimvale::ads
