/*
 * Runs an in-app browser, a web page view above a GTK toolbar, and records landing-page figures in
 * the statistics of the slot's ad. The first viewWillAppear builds the page view, its delegate and
 * the toolbar, and performs a load that loadReferringURL had to keep until then. Button clicks
 * reach the controller, which acts on the page view; page events come back through the delegate,
 * which records them, passes them to its base class and has the buttons refreshed. The root
 * widget's size changes run layout. The controller must be owned by a shared_ptr, because it hands
 * itself out with shared_from_this.
 */
#include "ads/render/DVABrowserViewController.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "ads/core/DVADevice.h"
#include "ads/core/DVATiming.h"
#include "ads/model/DVAAd.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

// The ad's statistics, when the browser's slot shows an ad that keeps them.
std::shared_ptr<DVAStatisticDictionary> statisticsOf(const DVABrowserViewController& browser) {
  // The controller holds the slot weakly, so a slot that has gone away shows up here as null and
  // callers skip their counting.
  auto slot = browser.openerSlot();
  if (!slot || !slot->ad()) return nullptr;
  return slot->ad()->statistics();
}

std::int64_t nowMilliseconds() { return static_cast<std::int64_t>(DVAAbsoluteTimeMilliseconds()); }

// A plain GTK widget placed in the view tree.
class WidgetView : public uikit::View {
public:
  WidgetView(GtkWidget* widget, uikit::Rect frame) : uikit::View(widget, frame, /*container=*/false) {}
};

// The icon wins when there is one; the label is used only with a null iconName. A width of 0
// leaves the button at its natural size.
GtkWidget* toolbarButton(const char* iconName, const char* label, const char* accessibleName, int width) {
  GtkWidget* button = iconName ? gtk_button_new_from_icon_name(iconName, GTK_ICON_SIZE_LARGE_TOOLBAR)
                               : gtk_button_new_with_label(label);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  if (width > 0) gtk_widget_set_size_request(button, width, -1);
  // An icon button carries no text, so this name is what assistive technology reads and the
  // tooltip is what a mouse user sees.
  atk_object_set_name(gtk_widget_get_accessible(button), accessibleName);
  gtk_widget_set_tooltip_text(button, accessibleName);
  return button;
}

// An empty box that asks for extra width. createToolbarButtons reads the same hexpand flag when
// packing, so only these boxes stretch.
GtkWidget* flexibleSpace() {
  GtkWidget* space = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(space, TRUE);
  return space;
}

void onClicked(GtkButton*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

// The action moves to the heap because the C callback can carry only a pointer. The signal
// connection owns it: GLib runs the deleter when the handler is disconnected or the button is
// destroyed, so it must not be freed anywhere else.
void connectClicked(GtkWidget* button, std::function<void()> action) {
  auto* held = new std::function<void()>(std::move(action));
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(&onClicked), held,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
}

}  // namespace

// ---- DVABrowserAdView ----

std::unique_ptr<DVABrowserAdView> DVABrowserAdView::initWithFrame(uikit::Rect frame, webkit::AdWebViewFactory factory) {
  // The web view sits inside the page view, so it starts at 0,0; the frame's own position applies
  // only to the outer view.
  uikit::Rect bounds{0, 0, frame.width, frame.height};
  // A landing page is the player's own browsing: a web process of its own, apart from the ads'.
  std::shared_ptr<webkit::AdWebView> webView =
      factory ? factory(bounds) : webkit::AdWebView::make(bounds, webkit::AdPageRole::LandingPage);
  return std::unique_ptr<DVABrowserAdView>(new DVABrowserAdView(frame, std::move(webView)));
}

void DVABrowserAdView::setViewController(const std::shared_ptr<uikit::ViewController>& controller) {
  if (std::dynamic_pointer_cast<DVABrowserViewController>(controller)) DVAAdView::setViewController(controller);
}

std::shared_ptr<DVABrowserViewController> DVABrowserAdView::browserViewController() const {
  return std::dynamic_pointer_cast<DVABrowserViewController>(viewController());
}

// ---- DVABrowserAdViewDelegate ----

std::shared_ptr<DVABrowserViewController> DVABrowserAdViewDelegate::browserControllerForAdView(DVAAdView& adView) {
  auto* page = dynamic_cast<DVABrowserAdView*>(&adView);
  return page ? page->browserViewController() : nullptr;
}

bool DVABrowserAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(DVAAdView& adView,
                                                                              const webkit::URLRequest& request,
                                                                              webkit::NavigationType type) {
  auto browser = browserControllerForAdView(adView);
  // Only followed links and submitted forms count as navigations. The count is made before the
  // base class decides, so a navigation that it then refuses has been counted too.
  if (browser && (type == webkit::NavigationType::LinkClicked || type == webkit::NavigationType::FormSubmitted)) {
    auto parsed = foundation::Url::parse(request.url);
    // Lowercasing makes "HTTPS" and "https" the same. A URL that does not parse, or has another
    // scheme, gets no counter.
    const std::string scheme = parsed ? foundation::text::toLower(parsed->scheme) : std::string();
    const char* counter = scheme == "http" ? "plpnc" : scheme == "https" ? "plpsnc"
                                                                         : nullptr;
    if (counter) {
      if (auto statistics = statisticsOf(*browser)) statistics->incrementNumberForKey(counter, true);
    }
  }
  return DVAAdViewDelegate::adViewShouldStartLoadWithRequestNavigationType(adView, request, type);
}

void DVABrowserAdViewDelegate::adViewDidStartLoad(DVAAdView& adView) {
  auto browser = browserControllerForAdView(adView);
  if (browser) {
    auto statistics = statisticsOf(*browser);
    // Only the first start is kept, while adViewDidFinishLoad overwrites the end each time. With
    // starts at 1000 and 5000 and finishes at 1800 and 5600, the ad keeps start 1000 and end 5600.
    if (statistics && !statistics->objectForKeyedSubscript("tlanding_page_load_start")) {
      statistics->setObjectForKey(nowMilliseconds(), "tlanding_page_load_start", true);
    }
  }
  // The base class goes first, so that the toolbar is refreshed from the state it leaves behind.
  // The shared pointer in browser keeps the controller alive across that call.
  DVAAdViewDelegate::adViewDidStartLoad(adView);
  if (browser) browser->refreshToolbar();
}

void DVABrowserAdViewDelegate::adViewDidFinishLoad(DVAAdView& adView) {
  auto browser = browserControllerForAdView(adView);
  if (browser) {
    if (auto statistics = statisticsOf(*browser)) {
      statistics->setObjectForKey(nowMilliseconds(), "tlanding_page_load_end", true);
    }
  }
  DVAAdViewDelegate::adViewDidFinishLoad(adView);
  if (browser) browser->refreshToolbar();
}

void DVABrowserAdViewDelegate::adViewDidFailLoadWithError(DVAAdView& adView, const webkit::NavigationError& error) {
  // A failed load records no end time; the refresh is still needed so that the spinner gives way
  // to the reload button once loading is over.
  DVAAdViewDelegate::adViewDidFailLoadWithError(adView, error);
  if (auto browser = browserControllerForAdView(adView)) browser->refreshToolbar();
}

// ---- DVABrowserViewController ----

DVABrowserViewController::DVABrowserViewController(webkit::AdWebViewFactory factory) : factory_(std::move(factory)) {}

DVABrowserViewController::~DVABrowserViewController() {
  // The size-allocate handler was connected with this as a bare pointer, and the widget may
  // outlive the controller, so the handler has to go first.
  if (isViewLoaded()) g_signal_handlers_disconnect_by_data(view().widget(), this);
  if (adView_) adView_->setDelegate({});
}

GtkWidget* DVABrowserViewController::toolbar() const { return toolbar_ ? toolbar_->widget() : nullptr; }

double DVABrowserViewController::toolbarHeight() { return toolbarHeight(DVADevice::sharedInstance()); }

double DVABrowserViewController::toolbarHeight(DVADevice& device) {
  if (!device.userInterfaceIdiomIsPhone()) return 44;
  return device.orientationLandscape() ? 30 : 44;
}

void DVABrowserViewController::viewDidLoad() { view().setBackgroundColor(uikit::Color{1, 1, 1, 1}); }

void DVABrowserViewController::viewWillAppear(bool animated) {
  DVAViewController::viewWillAppear(animated);
  // Everything below runs once. A later appearance keeps the page as it was, and the size-allocate
  // handler is not connected a second time.
  if (adView_) return;
  uikit::View& root = view();
  const double T = toolbarHeight();
  // The toolbar ends at the view's bottom edge: a child reaching past it would make the view ask
  // for more room and grow on every layout.
  const double W = root.frame().width, H = root.frame().height;
  // In a view 400 wide and 700 high with a 44 high toolbar, E is 656: the page takes 0 to 656 and
  // the toolbar 656 to 700.
  const double E = H - T;

  adView_ = DVABrowserAdView::initWithFrame({0, 0, W, E}, factory_);
  // The delegate finds the browser through this link, so it has to be set before any load begins;
  // otherwise the first page's events would not be counted.
  adView_->setViewController(shared_from_this());
  adView_->setShowDebug(false);
  // A landing page draws on white like any browser, not on what lies below.
  adView_->setOpaque(true);
  root.addSubview(*adView_);
  adViewDelegate_ = std::make_shared<DVABrowserAdViewDelegate>();
  adView_->setDelegate(adViewDelegate_);
  // The kept load is copied out and cleared first, and since adView_ now exists the call goes
  // straight to the page view. The toolbar is not built yet: refreshToolbar returns early if a
  // page event arrives meanwhile, and the call after createToolbarButtons catches up.
  if (URLToLoad_) {
    std::string url = *URLToLoad_, referring = referringURLToLoad_;
    URLToLoad_.reset();
    referringURLToLoad_.clear();
    loadReferringURL(url, referring);
  }

  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), GTK_STYLE_CLASS_TOOLBAR);
  toolbar_ = std::make_unique<WidgetView>(bar, uikit::Rect{0, E, W, T});
  root.addSubview(*toolbar_);
  createToolbarButtons();
  refreshToolbar();

  // Page and toolbar follow the view's size.
  g_signal_connect(root.widget(), "size-allocate",
                   G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                     static_cast<DVABrowserViewController*>(data)->layout();
                   }),
                   this);
}

void DVABrowserViewController::layout() {
  if (!adView_ || !toolbar_) return;
  GtkAllocation area;
  gtk_widget_get_allocation(view().widget(), &area);
  // GTK can hand out tiny allocations, so each side is held to at least 1.
  const double W = std::max(area.width, 1), H = std::max(area.height, 1);
  const double T = toolbarHeight(), E = H - T;
  // Frames are set only when they differ. This runs inside size-allocate, where setting a frame
  // can ask for another allocation; the comparison lets that cycle end.
  if (adView_->frame().width != W || adView_->frame().height != E) adView_->setFrame({0, 0, W, E});
  if (toolbar_->frame().y != E || toolbar_->frame().width != W || toolbar_->frame().height != T) {
    toolbar_->setFrame({0, E, W, T});
  }
}

// Creates the buttons once toolbar_ exists. The spinner and the reload button are packed side by
// side, and refreshToolbar shows one of them at a time so that they appear to share a place.
void DVABrowserViewController::createToolbarButtons() {
  GtkWidget* bar = toolbar_->widget();
  backButton_ = toolbarButton("go-previous-symbolic", nullptr, "Back", 27);
  forwardButton_ = toolbarButton("go-next-symbolic", nullptr, "Forward", 27);
  reloadButton_ = toolbarButton("view-refresh-symbolic", nullptr, "Reload", 27);
  openOutsideButton_ = toolbarButton("send-to-symbolic", nullptr, "View in Browser", 27);
  doneButton_ = toolbarButton(nullptr, "Done", "Done", 0);
  spinner_ = gtk_spinner_new();
  gtk_widget_set_size_request(spinner_, 20, 20);
  gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
  atk_object_set_name(gtk_widget_get_accessible(spinner_), "Spinner");

  connectClicked(backButton_, [this] { back(); });
  connectClicked(forwardButton_, [this] { forward(); });
  connectClicked(reloadButton_, [this] { reload(); });
  connectClicked(openOutsideButton_, [this] { openOutside(); });
  connectClicked(doneButton_, [this] { doneButtonPressed(); });

  // back, space, forward, space, reload or spinner, space, open outside, space, done
  for (GtkWidget* item : {backButton_, flexibleSpace(), forwardButton_, flexibleSpace(), spinner_, reloadButton_,
                          flexibleSpace(), openOutsideButton_, flexibleSpace(), doneButton_}) {
    // The hexpand flag becomes the box's expand argument, so the four spaces share the spare width
    // equally: 100 spare pixels give each space 25.
    gtk_box_pack_start(GTK_BOX(bar), item, gtk_widget_get_hexpand(item), TRUE, 0);
    // GTK widgets start hidden. This shows the spinner and the reload button alike, so
    // refreshToolbar has to run afterwards.
    gtk_widget_show(item);
  }
}

void DVABrowserViewController::refreshToolbar() {
  // The buttons are created together, so backButton_ stands for all of them.
  if (!adView_ || !backButton_) return;
  gtk_widget_set_sensitive(backButton_, adView_->canGoBack());
  gtk_widget_set_sensitive(forwardButton_, adView_->canGoForward());
  const bool loading = adView_->isLoading();
  gtk_widget_set_visible(spinner_, loading);
  gtk_widget_set_visible(reloadButton_, !loading);
  if (loading)
    gtk_spinner_start(GTK_SPINNER(spinner_));
  else
    gtk_spinner_stop(GTK_SPINNER(spinner_));
  gtk_widget_set_sensitive(openOutsideButton_, !loading);
}

void DVABrowserViewController::loadReferringURL(const std::string& url, const std::string& referringURL) {
  if (url.empty()) return;
  if (!adView_) {
    // Another call before the page view exists replaces the kept load; only the last one is
    // performed.
    URLToLoad_ = url;
    referringURLToLoad_ = referringURL;
    return;
  }
  std::map<std::string, std::string> headers;
  // When the referring URL does not parse or has no host, the request goes out without the header.
  if (auto referring = foundation::Url::parse(referringURL); referring && !referring->host.empty()) {
    headers["Referer"] = referring->host;
  }
  adView_->loadRequestWithHeaders(url, headers);
}

void DVABrowserViewController::back() {
  // The method is public and can be called without the button, so the button's sensitivity alone
  // does not guard the history.
  if (adView_ && adView_->canGoBack()) adView_->goBack();
}

void DVABrowserViewController::forward() {
  if (adView_ && adView_->canGoForward()) adView_->goForward();
}

void DVABrowserViewController::reload() {
  if (adView_) adView_->reload();
}

void DVABrowserViewController::stop() {
  if (adView_) adView_->stopLoading();
}

void DVABrowserViewController::openOutside() {
  if (!adView_) return;
  const std::string url = adView_->request();
  DVAOpener opener;
  opener.setViewController(shared_from_this());
  opener.setSlot(openerSlot_);
  // The configurator runs after the controller and slot are set, so it can override both.
  if (configureOutsideOpener_) configureOutsideOpener_(opener);
  // "pcbo" is recorded only when the opener reports that it opened the page.
  if (!opener.openAppForUserAction(url)) return;
  if (auto statistics = statisticsOf(*this)) statistics->setObjectForKey(true, "pcbo", true);
}

void DVABrowserViewController::doneButtonPressed() { relinquishScreenWithCompletion({}); }

}  // namespace brimvale::ads
