/*
 * Wraps one ad slot in a view: the slot loads and renders, and the banner shows whichever view the
 * slot hands it as the root ad view. The constructor creates the slot, and commonInitWithAdSize
 * then wires the callbacks and applies the first size. The size itself is kept in the slot's ad
 * type, so adSize() reads it from there and setAdSizeAndReload changes it together with the
 * frames. Load results and screen events are moved to the main thread before the delegate hears of
 * them. The VUR classes at the end add manual impressions, app events and ads drawn by the
 * publisher, which report back through the same slot.
 */
#include "ads/request/DVABannerView.h"

#include <cxxabi.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "ads/core/DVAAdTrace.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAFlagStore.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "uikit/Window.h"

namespace brimvale::ads {

namespace {

// Caps how many ancestors cacheViewHierarchyInformationForSlot records; zero or a negative value
// records none.
constexpr const char* kParentViewCountFlag = "ad_key_parent_view_count";

// The class of a view as a reader would name it: "View", "WebView", "DVABannerView".
std::string classNameOf(const uikit::View& view) {
  // typeid on a polymorphic reference gives the dynamic type, so a subclass is reported under its
  // own name.
  const char* mangled = typeid(view).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  // The demangler allocates its result with malloc. On failure the pointer is null, the mangled
  // name is used instead, and freeing null is harmless.
  std::free(demangled);
  // Cutting after the last "::" turns "a::b::View" into "View"; a name with no namespace stays
  // whole.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// Without a localized description, the domain and code stand in: domain "x" with code 3 gives "x
// error 3".
std::string errorText(const DVAError& error) {
  return error.localizedDescription.value_or(error.domain + " error " + std::to_string(error.code));
}

}  // namespace

// ---- making ----

std::shared_ptr<DVABannerView> DVABannerView::init() { return initWithFrame({}); }

std::shared_ptr<DVABannerView> DVABannerView::initWithFrame(uikit::Rect frame) {
  return initWithFrameAdSize(frame, DVAAdSizeFromCGSize({frame.width, frame.height}));
}

// Starts from an empty frame; applying the size later fills in the width and height.
std::shared_ptr<DVABannerView> DVABannerView::initWithAdSize(DVAAdSize size) { return initWithFrameAdSize({}, size); }

std::shared_ptr<DVABannerView> DVABannerView::initWithAdSizeOrigin(DVAAdSize size, double x, double y) {
  auto view = initWithAdSize(size);
  uikit::Rect frame = view->frame();
  // Calls the base setFrame because only the origin changes, so the size comparison in this
  // class's setFrame isn't needed.
  view->uikit::View::setFrame({x, y, frame.width, frame.height});
  return view;
}

std::shared_ptr<DVABannerView> DVABannerView::initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                                  DVASlotEnvironment environment) {
  return made(std::shared_ptr<DVABannerView>(new DVABannerView(frame, std::move(environment))), size);
}

// The slot is created here but not yet connected, because shared_from_this cannot be used inside a
// constructor. The slot gets the frame's size at origin zero, and the flags come from the standard
// defaults when the environment names none.
DVABannerView::DVABannerView(uikit::Rect frame, DVASlotEnvironment environment)
    : uikit::View(frame),
      flagDefaults_(environment.flagDefaults ? environment.flagDefaults : &foundation::UserDefaults::standard()),
      slot_(DVASlot::make({0, 0, frame.width, frame.height}, std::move(environment))) {}

// Must run once the banner is owned by a shared_ptr; otherwise shared_from_this throws.
void DVABannerView::commonInitWithAdSize(DVAAdSize size) {
  slot_->setReloadable(true);
  auto self = shared_from_this();
  slot_->setSlotDelegate(self);
  slot_->setAdEventDelegate(self);
  slot_->setAdLoadDelegate(self);
  slot_->setAdResponseDelegate(self);
  slot_->setAdKeyDelegate(self);
  if (DVAAdView* view = slot_->adView()) view->configureAsBannerAdView();
  slot_->setPlacement(this);
  // The slot's own ad view is shown at first; slotDidReceiveAdView may put another view in its
  // place later.
  setRootAdView(slot_->adView());
  // The handler gets a plain pointer to the banner, which is why the destructor disconnects it
  // before anything else.
  g_signal_connect(widget(), "hierarchy-changed", G_CALLBACK(+[](GtkWidget*, GtkWidget*, gpointer data) {
                     static_cast<DVABannerView*>(data)->didMoveToWindow();
                   }),
                   this);
  lockQueue_ = std::make_unique<dispatch::SerialQueue>("com.deviri.daraz.banner-view");
  // Has to come before the size call below, since setAdSizeAndReload returns at once while this
  // flag is false.
  hasInitialized_ = true;
  setAdSizeAndReload(size, false);
}

DVABannerView::~DVABannerView() {
  // The slot may outlive the banner briefly (the core controller holds it while it asks): it
  // must neither call back nor go on loading, and its visibility monitor (which holds it) ends.
  g_signal_handlers_disconnect_by_data(widget(), this);
  slot_->finishRadiviVazuReporting();
  slot_->cancelPendingAndFutureActions();
  slot_->setPlacement(nullptr);
  // The ad view may have been moved to another parent by now, so it is detached only if it is
  // still this banner's child.
  if (rootAdView_ && rootAdView_->superview() == this) rootAdView_->removeFromSuperview();
  lockQueue_.reset();
}

void DVABannerView::didMoveToWindow() {
  GtkWindow* window = dva_window(*this);
  // The signal also fires when an ancestor moves within the same window. Comparing windows means
  // the slot hears only of real changes, including the change to no window.
  if (window == window_) return;
  window_ = window;
  slot_->bannerDidMoveToWindow(window);
}

std::string DVABannerView::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + ">";
}

// ---- configuration ----

std::string DVABannerView::adUnitID() const { return slot_->adUnitID(); }
void DVABannerView::setAdUnitID(std::string adUnitID) { slot_->setAdUnitID(std::move(adUnitID)); }

uikit::ViewController* DVABannerView::rootViewController() { return rootViewController_.lock().get(); }

void DVABannerView::setRootViewController(std::weak_ptr<uikit::ViewController> controller) {
  // Two weak pointers share an owner when neither orders before the other. An expired controller
  // and an empty pointer both lock to null but have different owners, so clearing an expired one
  // still goes through.
  bool same = !rootViewController_.owner_before(controller) && !controller.owner_before(rootViewController_);
  if (same && rootViewController_.lock() == controller.lock()) return;
  rootViewController_ = controller;
  if (DVAAdView* view = slot_->adView()) view->setViewController(controller);
  // A mediated view that is itself a banner needs the controller too, because its own
  // slotShouldLoadRequestError refuses to load without one.
  if (auto* mediated = dynamic_cast<DVABannerView*>(rootAdView_)) mediated->setRootViewController(controller);
}

// ---- size ----

DVAAdSize DVABannerView::adSize() const {
  // The slot starts with no banner type.
  const DVAAdType& type = slot_->adType();
  // Zero means that no banner size applies yet, so the first real size compares as different in
  // setAdSizeAndReload and is accepted.
  if (type.isInterstitial() || type.isRewardedClipAd()) return DVAAdSize{{0, 0}, 0};
  return type.adSize();
}

void DVABannerView::setAdSizeAndReload(DVAAdSize size, bool reload) {
  if (!hasInitialized_) return;
  // An equal size ends here even when reload is true, so this method cannot be used to force a
  // reload.
  if (DVAAdSizeEqualToSize(size, adSize())) return;
  DVAError error;
  // An invalid size is logged and dropped; the previous size, frame and ad type all stay in force.
  if (!DVAAdSizeIsValidForScreen(size, &error)) {
    DVALogger::sharedInstance().logPublicMessage("Unable to set adSize property. " + errorText(error));
    return;
  }
  uikit::Size concrete = CGSizeFromDVAAdSize(size);
  uikit::Rect frame = this->frame();
  // Uses the base setFrame on purpose. This class's override compares the frame with adSize(),
  // which still returns the old size at this point, and would start a second size change from
  // inside this one.
  uikit::View::setFrame({frame.x, frame.y, concrete.width, concrete.height});
  // Only the slot's own ad view is stretched to the banner; a mediated view keeps the frame it
  // came with.
  if (rootAdView_ == slot_->adView() && rootAdView_) rootAdView_->setFrame({0, 0, concrete.width, concrete.height});
  // Changing the ad type is what makes adSize() return the new value, and it comes last so that
  // the views already have their new frames if the slot starts a reload.
  slot_->setAdTypeAndReloadRequest(DVAAdType::bannerAdTypeForSize(size), reload);
}

// Decides whether a new size calls for a new ad, comparing rounded dimensions so that fractions of
// a point don't count. From 320x50 to 320.4x50 with the same flags there is no reload; from 320x50
// to 300x250 there is.
void DVABannerView::setAdSize(DVAAdSize size) {
  DVAAdSize current = adSize();
  auto round = [](double v) { return std::round(v); };  // half away from zero
  double currentWidth = round(current.size.width), currentHeight = round(current.size.height);
  double newWidth = round(size.size.width), newHeight = round(size.size.height);
  // A change of flags matters only for a size that takes its width or height from the screen.
  bool significantFlagChange = size.flags != current.flags && (newWidth == 0 || newHeight == 0);
  bool reload;
  if (currentWidth == newWidth && currentHeight == newHeight) {
    reload = significantFlagChange;
  } else {
    // A fluid banner is resized to fit the content it has just loaded. Reloading for that would
    // replace the ad that caused the change, so going from fluid 320x100 to fluid 320x180 with
    // unchanged flags keeps the ad.
    reload = DVAAdSizeIsFluid(size) ? significantFlagChange : true;
  }
  setAdSizeAndReload(size, reload);
}

// A plain size from outside cannot say that it is fluid, so the current kind decides. A fluid
// banner takes the width but keeps its height, which belongs to the content: fluid 320x100 given
// 400x60 becomes fluid 400x100. Any other banner becomes a fixed size.
void DVABannerView::setAdSizeFromExternalCGSize(uikit::Size size) {
  DVAAdSize current = adSize();
  if (DVAAdSizeIsFluid(current)) {
    setAdSize(DVAAdSizeMakeFluid({size.width, current.size.height}));
  } else {
    setAdSize(DVAAdSizeFromCGSize(size));
  }
}

void DVABannerView::setFrame(uikit::Rect frame) {
  uikit::View::setFrame(frame);
  if (!hasInitialized_) return;
  uikit::Size concrete = CGSizeFromDVAAdSize(adSize());
  // A move that leaves the size alone stops here and does not touch the ad. When the size differs,
  // the change ends in the base setFrame, so this override is not entered again.
  if (concrete.width != frame.width || concrete.height != frame.height) {
    setAdSizeFromExternalCGSize({frame.width, frame.height});
  }
}

// Only the size of the bounds is used; their origin is dropped and the banner stays where it is.
void DVABannerView::setBounds(uikit::Rect bounds) {
  uikit::Rect frame = this->frame();
  uikit::View::setFrame({frame.x, frame.y, bounds.width, bounds.height});
  setAdSizeFromExternalCGSize({bounds.width, bounds.height});
}

uikit::Size DVABannerView::intrinsicContentSize() const {
  DVAAdSize size = adSize();
  uikit::Size concrete = CGSizeFromDVAAdSize(size);
  // Leaves the width of a fluid banner to the surrounding layout, while the height still follows
  // the content.
  if (DVAAdSizeIsFluid(size)) concrete.width = kDVANoIntrinsicMetric;
  return concrete;
}

// Opacity is all or nothing: 0 makes the banner invisible, and any other value, such as 0.3, makes
// it fully opaque.
void DVABannerView::setAlpha(double alpha) {
  alpha_ = alpha == 0 ? 0.0 : 1.0;
  gtk_widget_set_opacity(widget(), alpha_);
}

// ---- loading ----

void DVABannerView::setAutoloadEnabled(bool enabled) {
  // Only the change from off to on starts a load; setting true again does nothing.
  bool turnedOn = enabled && !autoloadEnabled_;
  autoloadEnabled_ = enabled;
  if (!turnedOn) return;
  // The load waits for a later turn of the main queue, so properties set right after this call
  // still count. The root view controller is one of them, and without it the load would be
  // refused. The weak reference lets the banner go away in the meantime.
  dispatch::main().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->loadRequest(nullptr);
  });
}

void DVABannerView::loadRequest(const DVARequest* request) { slot_->loadRequest(request); }

bool DVABannerView::hasAutoRefreshed() const { return slot_->hasAutoRefreshed(); }

uikit::View* DVABannerView::mediatedAdView() const { return slot_->isMediating() ? rootAdView_ : nullptr; }

DVAAdView* DVABannerView::adView() const { return slot_->adView(); }

// The banner keeps a plain pointer, so whoever supplies the view must keep it alive while it is
// shown. Passing null leaves the banner empty.
void DVABannerView::setRootAdView(uikit::View* view) {
  if (view == rootAdView_) return;
  if (rootAdView_ && rootAdView_->superview() == this) rootAdView_->removeFromSuperview();
  rootAdView_ = view;
  if (view) addSubview(*view);
}

// ---- answers to the slot ----

std::optional<bool> DVABannerView::slotShouldLoadRequestError(DVASlot&, const DVARequest&,
                                                              std::optional<DVARequestError>* error) {
  // The size is checked before the controller, so when both are wrong only the size is reported.
  // The same text goes to the log and into the error that fails the request.
  std::string message;
  DVAError sizeError;
  if (!DVAAdSizeIsValidForScreen(adSize(), &sizeError)) {
    message = "You must set a valid ad size for the banner before loading a request. " + errorText(sizeError);
  } else if (!rootViewController()) {
    message = "You must set the rootViewController property of " + description() + " before loading a request.";
  } else {
    return true;
  }
  DVALogger::sharedInstance().logPublicMessage(message);
  if (error) *error = DVARequestError::errorWithCodeCustomMessage(kDVAErrorInvalidRequest, message);
  return false;
}

std::optional<bool> DVABannerView::slotShouldReloadCurrentRequest(DVASlot&) {
  // Until a first ad has been reported there is nothing on screen to judge, so visibility is not
  // considered.
  if (!hasLoadedAd_) return true;
  // Only an ad someone could see is worth reloading: shown in a window, nothing hidden above it.
  for (const uikit::View* view = rootAdView_; view; view = view->superview()) {
    if (view->isHidden()) return false;
    if (!view->superview()) {
      // GTK returns the topmost ancestor even when it is not a window, so a detached tree has to
      // be ruled out by these two tests.
      GtkWidget* top = gtk_widget_get_toplevel(view->widget());
      return gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top);
    }
  }
  // Reached only when there is no root ad view.
  return false;
}

void DVABannerView::slotWillLoadAdWithRequest(DVASlot&, const DVARequest&) { trace("request"); }

void DVABannerView::slotDidReceiveAdView(DVASlot&, uikit::View* adView) { setRootAdView(adView); }

std::optional<std::string> DVABannerView::connectorClassForAd(const DVAAd&) { return "DVAMAdNetworkConnectorBanner"; }

void DVABannerView::slotContentSizeDidChange(DVASlot&, uikit::Size size) {
  // This goes through setAdSize, whose rule for fluid sizes lets the height follow the content
  // without asking for another ad. Banners of other kinds ignore the report.
  if (DVAAdSizeIsFluid(adSize())) setAdSize(DVAAdSizeMakeFluid(size));
}

std::optional<uikit::Rect> DVABannerView::frameInInterface() {
  if (!dva_window(*this)) return std::nullopt;
  return dva_boundsInWindow(*this);
}

std::optional<foundation::Dictionary> DVABannerView::coordinatesOfContentInScreen() {
  auto* view = slot_->adView();
  if (!view) return std::nullopt;
  return DVAViewUtilities::positionOfViewInScreen(*view, uikit::Window::mainScreenBounds());
}

std::optional<uikit::Rect> DVABannerView::bounds() {
  uikit::Rect frame = this->frame();
  return uikit::Rect{0, 0, frame.width, frame.height};
}

void DVABannerView::slotDidReceiveAdClick(DVASlot&) { trace("click"); }

void DVABannerView::slotDidMakeAdImpression(DVASlot&) { trace("impression"); }

std::optional<bool> DVABannerView::slotShouldChangeAudioSessionCategoryTo(DVASlot&, const std::string& category) {
  auto d = delegate();
  // The change is allowed both when there is no delegate and when the delegate gives no answer.
  return d ? d->adShouldChangeAudioSessionToCategory(*this, category).value_or(true) : true;
}

// The block holds the banner weakly, so it does nothing once the banner is gone. While it runs,
// the locked pointer keeps the banner alive even if the delegate releases its last reference.
void DVABannerView::onMain(std::function<void(DVABannerView&)> block) {
  DVARunOnMainThread([weak = weak_from_this(), block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void DVABannerView::slotFinishedLoadingAdContent(DVASlot&) {
  onMain([](DVABannerView& self) {
    self.trace("received");
    if (auto d = self.delegate()) d->adViewDidReceiveAd(self);
    // Set after the delegate call, so during the callback for the first ad
    // slotShouldReloadCurrentRequest still answers yes.
    self.hasLoadedAd_ = true;
  });
}

void DVABannerView::slotDidFailToLoadAdContentWithError(DVASlot&, const DVARequestError& error) {
  // The error is captured by value because the block may run after the caller's reference has
  // ended.
  onMain([error](DVABannerView& self) {
    self.trace("failed", {{"code", foundation::Value(static_cast<std::int64_t>(error.code()))},
                          {"message", foundation::Value(error.localizedDescription().value_or(""))}});
    if (auto d = self.delegate()) d->adViewDidFailToReceiveAdWithError(self, error);
    // A failed banner tries again at its refresh interval.
    self.slot_->scheduleAdReloadTimer();
  });
}

void DVABannerView::slotWillPresentScreen(DVASlot&) {
  onMain([](DVABannerView& self) {
    self.trace("presented");
    if (auto d = self.delegate()) d->adViewWillPresentScreen(self);
  });
}

void DVABannerView::slotWillDismissScreen(DVASlot&) {
  onMain([](DVABannerView& self) {
    if (auto d = self.delegate()) d->adViewWillDismissScreen(self);
  });
}

void DVABannerView::slotDidDismissScreen(DVASlot&) {
  onMain([](DVABannerView& self) {
    self.trace("dismissed");
    if (auto d = self.delegate()) d->adViewDidDismissScreen(self);
  });
}

void DVABannerView::slotWillLeaveApplication(DVASlot&) {
  onMain([](DVABannerView& self) {
    self.trace("leave_app");
    if (auto d = self.delegate()) d->adViewWillLeaveApplication(self);
  });
}

bool DVABannerView::slotShouldProcessAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>&,
                                                     std::optional<DVARequestError>*) {
  return true;
}

bool DVABannerView::slotShouldProcessMediatedAdResponseError(DVASlot&, const std::shared_ptr<DVAAd>& ad,
                                                             std::optional<DVARequestError>*) {
  // Done for mediated responses only; the ad gets a weak reference, so the delegate link does not
  // keep the banner alive.
  if (ad) ad->setMediationDelegate(weak_from_this());
  return true;
}

void DVABannerView::cacheViewHierarchyInformationForSlot(DVASlot&) {
  // Walks from the parent outward and records each ancestor with the position of the child it was
  // reached through. If the banner is the second child of a box, and the box is the first child of
  // the root, the indexes are 1 and then 0.
  std::int64_t limit = DVAFlagStore(*flagDefaults_).integer(kParentViewCountFlag, kDefaultParentViewCount);
  foundation::Array parents;
  const uikit::View* child = this;
  for (const uikit::View* ancestor = superview(); ancestor && limit > 0 && static_cast<std::int64_t>(parents.size()) < limit;
       ancestor = ancestor->superview()) {
    const auto& siblings = ancestor->subviews();
    auto index = std::find(siblings.begin(), siblings.end(), child) - siblings.begin();
    parents.emplace_back(foundation::Dictionary{
        {"type", foundation::Value(classNameOf(*ancestor))},
        {"index_of_child", foundation::Value(static_cast<std::int64_t>(index))},
        {"is_hidden", foundation::Value(ancestor->isHidden())},
        // Our containers never clip what they hold.
        {"clips_to_bounds", foundation::Value(false)},
    });
    child = ancestor;
  }
  foundation::Dictionary hierarchy{{"creator_class", foundation::Value(className())},
                                   {"parents", foundation::Value(std::move(parents))}};
  // The views are read before this point, on the calling thread. Only the finished dictionary goes
  // to the queue, whose one job is to guard viewHierarchy_.
  lockQueue_->async([weak = weak_from_this(), hierarchy = std::move(hierarchy)]() mutable {
    if (auto self = weak.lock()) self->viewHierarchy_ = std::move(hierarchy);
  });
}

foundation::Dictionary DVABannerView::viewHierarchyInformationForSlot(DVASlot&) {
  foundation::Dictionary copy;
  // The queue is serial, so this waits for a store queued earlier and then returns its result. It
  // must not be called from a block on the same queue, which would then wait for itself.
  lockQueue_->sync([&] { copy = viewHierarchy_; });
  return copy;
}

// Callers build the extra values whether or not tracing is on; only the recording is conditional.
void DVABannerView::trace(const std::string& what, const std::vector<std::pair<std::string, foundation::Value>>& extra) {
  // The slot's format: "banner", or "native" for the banner inside a rendered native view.
  if (DVAAdTraceEnabled()) DVAAdTraceRecord(slot_ ? slot_->adTraceFormat() : "banner", adUnitID(), what, extra);
}

// ---- VUR ----

VURCustomRenderedAd::VURCustomRenderedAd(std::string adHTML, std::string adBaseURL,
                                         std::shared_ptr<VURCustomRenderedAdEventHandler> handler)
    : adHTML_(std::move(adHTML)), adBaseURL_(std::move(adBaseURL)), eventHandler_(std::move(handler)) {}

std::shared_ptr<VURCustomRenderedAd> VURCustomRenderedAd::withAd(const DVAAd& ad,
                                                                 std::shared_ptr<VURCustomRenderedAdEventHandler> handler) {
  std::string base = "/";
  if (const auto& adBase = ad.adBaseURL()) {
    GError* failure = nullptr;
    // Resolving "/" against the ad's base keeps the scheme and host and reduces the path to the
    // root. A missing or unparsable base leaves just "/".
    gchar* resolved = g_uri_resolve_relative(adBase->c_str(), "/", G_URI_FLAGS_ENCODED, &failure);
    if (resolved) base = resolved;
    g_free(resolved);
    if (failure) g_error_free(failure);
  }
  return std::make_shared<VURCustomRenderedAd>(ad.adHTML().value_or(""), base, std::move(handler));
}

// Builds the error without delivering it; a null delegate is printed as "(null)".
DVARequestError VURCustomRenderedAd::nonconformingDelegateError(const std::string& protocol, const std::string& ownerLabel,
                                                                const std::string& ownerDescription,
                                                                const void* delegate) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", delegate);
  std::string message = "Ignoring delegate callback. Delegate does not conform to " + protocol + ".\n" + ownerLabel +
                        ": " + ownerDescription + "\nDelegate: " + (delegate ? address : "(null)");
  return DVARequestError::errorWithCodeCustomMessage(kDVAErrorInvalidArgument, message);
}

void VURCustomRenderedAd::recordClick() {
  // Clicks and impressions reported before finishedRenderingAdView are dropped, so an ad that was
  // never drawn cannot be counted.
  if (isRendered_ && eventHandler_) eventHandler_->recordClick();
}

void VURCustomRenderedAd::recordImpression() {
  if (isRendered_ && eventHandler_) eventHandler_->recordCustomAdImpression();
}

void VURCustomRenderedAd::finishedRenderingAdView(uikit::View* view) {
  // The handler runs before the flag is set, so the slot has been told of a valid ad before any
  // click or impression gets through.
  if (eventHandler_) eventHandler_->finishedRenderingAdView(view);
  isRendered_ = true;
}

std::shared_ptr<VURBannerView> VURBannerView::initWithAdSize(DVAAdSize size) { return initWithFrameAdSize({}, size); }

std::shared_ptr<VURBannerView> VURBannerView::initWithFrameAdSize(uikit::Rect frame, DVAAdSize size,
                                                                  DVASlotEnvironment environment) {
  return made(std::shared_ptr<VURBannerView>(new VURBannerView(frame, std::move(environment))), size);
}

bool VURBannerView::enableManualImpressions() const { return slot().manualImpressionsEnabled(); }
void VURBannerView::setEnableManualImpressions(bool enabled) { slot().setManualImpressionsEnabled(enabled); }
void VURBannerView::recordImpression() { slot().pingManualTrackingURLs(); }
// Passes no reload, so the ad already in place stays while the banner changes size.
void VURBannerView::resize(DVAAdSize size) { setAdSizeAndReload(size, false); }

void VURBannerView::slotWillResizeToAdSize(DVASlot&, DVAAdSize size) {
  if (auto d = adSizeDelegate_.lock()) d->adViewWillChangeAdSizeTo(*this, size);
}

void VURBannerView::slotDidReceiveAppEventWithInfo(DVASlot&, const std::string& name,
                                                   const std::optional<std::string>& info) {
  if (auto d = appEventDelegate_.lock()) d->adViewDidReceiveAppEventWithInfo(*this, name, info);
}

std::optional<bool> VURBannerView::slotNotifyPublisherToRenderCustomRenderingAdError(
    DVASlot& slot, const std::shared_ptr<DVAAd>& ad, std::optional<DVARequestError>* error) {
  auto d = customRenderedBannerViewDelegate_.lock();
  if (!d || !ad) {
    if (error) {
      *error = VURCustomRenderedAd::nonconformingDelegateError("VURCustomRenderedBannerViewDelegate", "Banner view",
                                                               description(), d.get());
    }
    return false;
  }
  // The rendered ad keeps a strong reference to this banner as its event handler, so the banner
  // lives at least as long as the publisher holds the ad.
  auto rendered = VURCustomRenderedAd::withAd(*ad, std::static_pointer_cast<VURBannerView>(shared_from_this()));
  // Must precede the delegate call: the publisher may finish drawing inside that call, and
  // finishedRenderingAdView then reports a valid ad to the slot.
  slot.willStartAdRendering();
  d->bannerViewDidReceiveCustomRenderedAd(*this, rendered);
  return true;
}

void VURBannerView::slotWillLoadAdWithRequest(DVASlot& slot, const DVARequest& request) {
  // Remembers the correlation of the latest load for slotShouldPreemptInProgressRequest; a request
  // without a correlator leaves the earlier value.
  if (const auto& c = slot.correlator()) previousCorrelationID_ = c->correlationID();
  DVABannerView::slotWillLoadAdWithRequest(slot, request);
}

std::optional<bool> VURBannerView::slotShouldPreemptInProgressRequest(DVASlot& slot) {
  const auto& c = slot.correlator();
  // A changed correlation means a new page view, so the running request gives way. After a load
  // with ID 7, a current ID of 9 pre-empts and 7 does not; 0 means no ID has been remembered, and
  // nothing is pre-empted.
  return c && previousCorrelationID_ != 0 && c->correlationID() != previousCorrelationID_;
}

void VURBannerView::recordClick() { slot().pingClickURLs(); }

// Does more than recordImpression, which only pings the manual URLs: an ad drawn by the publisher
// also needs its ordinary impression recorded here.
void VURBannerView::recordCustomAdImpression() {
  slot().didMakeAdImpression();
  slot().pingManualTrackingURLs();
}

// The publisher's view is not adopted as the root ad view; the call only tells the slot that the
// ad is valid.
void VURBannerView::finishedRenderingAdView(uikit::View*) { slot().didReceiveValidAd(); }

}  // namespace brimvale::ads
