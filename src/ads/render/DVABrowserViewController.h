#pragma once
// The in-app browser: a landing page from an ad's click in a web view of its own, over a toolbar
// with "Back", "Forward", "Reload" (a spinner while loading), an open-outside button and "Done".
// It is a full-screen ad controller: presented over the app's window, part of its slot's screen
// takeover. Its page view is an ad view whose delegate counts landing-page navigations and
// records the landing page's timings in the ad's statistics. Make with std::make_shared.
// Main thread.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAOpener.h"
#include "ads/render/DVAViewController.h"
#include "uikit/ViewController.h"
#include "webkit/AdWebView.h"

typedef struct _GtkWidget GtkWidget;

namespace brimvale::ads {

class DVABrowserViewController;
class DVADevice;

// The browser's page view; its controller can only be a browser.
class DVABrowserAdView : public DVAAdView {
public:
  // A fresh web view from `factory` (the WebKitGTK view when empty).
  static std::unique_ptr<DVABrowserAdView> initWithFrame(uikit::Rect frame, webkit::AdWebViewFactory factory = {});

  // Any controller other than a browser is ignored.
  void setViewController(const std::shared_ptr<uikit::ViewController>& controller);
  // The page view's browser, or null.
  std::shared_ptr<DVABrowserViewController> browserViewController() const;

private:
  using DVAAdView::DVAAdView;
};

class DVABrowserAdViewDelegate : public DVAAdViewDelegate {
public:
  // The browser of a browser page view; null for any other view.
  static std::shared_ptr<DVABrowserViewController> browserControllerForAdView(DVAAdView& adView);

  bool adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView, const webkit::URLRequest& request,
                                                      webkit::NavigationType type) override;
  void adViewDidStartLoad(DVAAdView& adView) override;
  void adViewDidFinishLoad(DVAAdView& adView) override;
  void adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) override;
};

class DVABrowserViewController : public DVAViewController {
public:
  explicit DVABrowserViewController(webkit::AdWebViewFactory factory = {});
  ~DVABrowserViewController() override;

  // The slot as the opener knows it: its ad's statistics count the landing-page visits. (The
  // takeover's slot(), when the opener's slot is a DVARenderSlot, is the same object.)
  std::shared_ptr<DVAOpenerSlot> openerSlot() const { return openerSlot_.lock(); }
  void setOpenerSlot(std::weak_ptr<DVAOpenerSlot> slot) { openerSlot_ = std::move(slot); }
  // Replaces the opener the open-outside button uses (tests record with it).
  void setOutsideOpenerConfigurator(std::function<void(DVAOpener&)> configure) {
    configureOutsideOpener_ = std::move(configure);
  }

  // An empty URL does nothing. Only the referring URL's host goes out, as "Referer". Before the
  // page view exists the load is kept and performed when it is built.
  void loadReferringURL(const std::string& url, const std::string& referringURL);
  void back();
  void forward();
  void reload();
  void stop();
  // Hands the current page to the desktop's browser; the user pressed the button, so the ad's
  // click protection does not apply.
  void openOutside();
  void doneButtonPressed();
  // Escape is "Done".
  void escapePressed() override { doneButtonPressed(); }
  void refreshToolbar();

  void viewDidLoad() override;
  // Builds the page view and the toolbar the first time.
  void viewWillAppear(bool animated) override;
  // Lays the page view and toolbar out for the view's current size.
  void layout();

  DVABrowserAdView* adView() const { return adView_.get(); }
  const std::shared_ptr<DVABrowserAdViewDelegate>& adViewDelegate() const { return adViewDelegate_; }
  GtkWidget* toolbar() const;
  GtkWidget* backButton() const { return backButton_; }
  GtkWidget* forwardButton() const { return forwardButton_; }
  GtkWidget* reloadButton() const { return reloadButton_; }
  GtkWidget* openOutsideButton() const { return openOutsideButton_; }
  GtkWidget* doneButton() const { return doneButton_; }
  GtkWidget* spinner() const { return spinner_; }
  // The toolbar's height for the device: 44, or 30 on a phone in landscape.
  static double toolbarHeight(DVADevice& device);
  static double toolbarHeight();

private:
  void createToolbarButtons();

  webkit::AdWebViewFactory factory_;
  std::optional<std::string> URLToLoad_;
  std::string referringURLToLoad_;
  std::unique_ptr<DVABrowserAdView> adView_;
  std::shared_ptr<DVABrowserAdViewDelegate> adViewDelegate_;
  std::unique_ptr<uikit::View> toolbar_;
  GtkWidget* backButton_ = nullptr;
  GtkWidget* forwardButton_ = nullptr;
  GtkWidget* reloadButton_ = nullptr;
  GtkWidget* openOutsideButton_ = nullptr;
  GtkWidget* doneButton_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  std::weak_ptr<DVAOpenerSlot> openerSlot_;
  std::function<void(DVAOpener&)> configureOutsideOpener_;
};

}  // namespace brimvale::ads
