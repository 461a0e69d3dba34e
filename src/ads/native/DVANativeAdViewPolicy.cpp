/*
 * Turns a container view into a clickable native ad: it overlays an attribution badge, works out
 * which named asset a click landed on, and records the impression once the container can be seen.
 * The container forwards layout passes, parent changes and ad changes to its policy, which
 * restores the view order and then checks visibility. If nothing is visible yet, a monitor takes
 * over until a refresh finds the view on screen. Clicks travel from a GTK gesture through hit
 * testing to the current ad, together with the rectangles of the registered views. Everything runs
 * on the GTK thread.
 */
#include "ads/native/DVANativeAdViewPolicy.h"

#include <gtk/gtk.h>

#include "ads/core/DVALog.h"
#include "ads/native/DVANativeAttributedAd.h"
#include "ads/render/DVADefaultVMSGHandler.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVAOverlayView.h"

namespace brimvale::ads {

namespace {

constexpr const char* kInteractiveAssetViewMessage =
    "Assigned view prevents Deviri Mobiles Ads SDK user interaction.\n"
    "Set view.userInteractionEnabled = NO to enable Deviri Mobile Ads SDK click handling.\nView: ";

// The left and top edges belong to the rectangle, the right and bottom ones do not, so adjoining
// views never both claim a point: with x 0 and width 10, 0 is inside and 10 is outside. An empty
// rectangle contains nothing.
bool contains(const uikit::Rect& r, DVATouchLocation p) {
  return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

foundation::Dictionary rectangle(const uikit::Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// snprintf cuts the text to 95 characters plus the terminator, so a long widget type name shortens
// the description but cannot overrun the buffer.
std::string describe(const uikit::View& view) {
  char text[96];
  std::snprintf(text, sizeof text, "<%s: %p; frame = (%g %g; %g %g)>", G_OBJECT_TYPE_NAME(view.widget()),
                static_cast<const void*>(&view), view.frame().x, view.frame().y, view.frame().width, view.frame().height);
  return text;
}

// Null both for no ad and for an ad of a kind without attribution, since dynamic_cast passes a
// null pointer through; callers need only one check.
std::shared_ptr<DVANativeAdAttribution> attributionOf(const DVANativeAd* ad) {
  auto* attributed = dynamic_cast<const DVANativeAttributedAd*>(ad);
  return attributed ? attributed->attribution() : nullptr;
}

// The monitor holds its delegate strongly; this one holds the policy weakly, so a container that
// goes away while monitoring takes its policy with it.
struct MonitorForwarder : DVARadiviVazuMonitorDelegate {
  std::weak_ptr<DVANativeAdViewPolicy> policy;
  void radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) override {
    // The locked pointer keeps the policy alive through the call, even though recording the
    // impression drops the monitor and with it this delegate.
    if (auto p = policy.lock()) p->radiviVazuMonitorDidRefresh(monitor);
  }
};

}  // namespace

// Gives null for a missing view or an empty name, which is why the container tests its policy
// before each use. The policy has to live in a shared_ptr, because monitoring later calls
// weak_from_this().
std::shared_ptr<DVANativeAdViewPolicy> DVANativeAdViewPolicy::initWithAdView(DVAClippingView* adView,
                                                                             std::string iconName, std::string textName,
                                                                             std::string backgroundName) {
  if (!adView || iconName.empty() || textName.empty() || backgroundName.empty()) return nullptr;
  std::shared_ptr<DVANativeAdViewPolicy> policy(
      new DVANativeAdViewPolicy(adView, std::move(iconName), std::move(textName), std::move(backgroundName)));
  policy->addAttributionViewAndUserInteractionToAdView();
  return policy;
}

DVANativeAdViewPolicy::DVANativeAdViewPolicy(DVAClippingView* adView, std::string iconName, std::string textName,
                                             std::string backgroundName)
    : attributionView_(std::make_unique<DVANativeAdAttributionView>()),
      adView_(adView),
      attributionIconAssetName_(std::move(iconName)),
      attributionTextAssetName_(std::move(textName)),
      backgroundAssetName_(std::move(backgroundName)),
      touchGestureRecognizer_(&DVADefaultVMSGHandler::recordTouch) {
  attributionView_->setHidden(true);
}

DVANativeAdViewPolicy::~DVANativeAdViewPolicy() {
  stopImpressionMonitoring();
  // The gesture's handlers carry a raw pointer to this policy, so its reference is given up here
  // and not left to outlive it.
  if (tapGesture_) g_object_unref(tapGesture_);
}

// Runs once, from initWithAdView, which has already ruled out a null view; hence no check here.
void DVANativeAdViewPolicy::addAttributionViewAndUserInteractionToAdView() {
  uikit::View* adView = adView_.get();
  adView->addSubview(*attributionView_);
  pinAttributionView();
  adView->setUserInteractionEnabled(true);

  // Before any child: a publisher's button or label under the pointer must not hide the click.
  tapGesture_ = gtk_gesture_multi_press_new(adView->widget());
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(tapGesture_), GTK_PHASE_CAPTURE);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(tapGesture_), GDK_BUTTON_PRIMARY);
  // The plus sign turns the captureless lambda into the plain function pointer GTK's C interface
  // needs, so the policy travels as the data argument instead of a capture.
  g_signal_connect(tapGesture_, "pressed", G_CALLBACK(+[](GtkGestureMultiPress*, int, double, double, gpointer data) {
                     auto* self = static_cast<DVANativeAdViewPolicy*>(data);
                     self->touchGestureRecognizer_.touchesBegan(gtk_get_current_event_time());
                     // The player's press on the publisher's view is the press for the ad it shows.
                     if (self->nativeAd_) self->nativeAd_->recordPress(self->adView_.get());
                   }),
                   this);
  // The recognizer gets the release before the click is handled, completing the touch begun in the
  // press handler. The coordinates are relative to the container's widget, the same space the hit
  // test uses.
  g_signal_connect(tapGesture_, "released", G_CALLBACK(+[](GtkGestureMultiPress*, int, double x, double y, gpointer data) {
                     auto* self = static_cast<DVANativeAdViewPolicy*>(data);
                     self->touchGestureRecognizer_.touchesEnded(gtk_get_current_event_time(), {x, y});
                     self->handleTap({x, y});
                   }),
                   this);
}

// Setting the same ad again does nothing. Otherwise the badge and overlay are brought up to date
// first, since orderViews arranges whichever overlay is installed by then.
void DVANativeAdViewPolicy::setNativeAd(std::shared_ptr<DVANativeAd> ad) {
  if (ad == nativeAd_) return;
  nativeAd_ = std::move(ad);
  updateAttributionView();
  updateOverlay();
  orderViews();
}

void DVANativeAdViewPolicy::updateOverlay() {
  DVAOverlayView* overlay = nativeAd_ ? nativeAd_->overlayView() : nullptr;
  if (overlay == overlayView_.get()) return;
  // The previous overlay is held weakly: if it is already destroyed, get() is null and there is
  // nothing to remove.
  if (uikit::View* installed = overlayView_.get()) installed->removeFromSuperview();
  overlayView_ = DVAWeakView(overlay);
  uikit::View* adView = adView_.get();
  if (overlay && adView) adView->addSubview(*overlay);
  fitOverlay();
}

void DVANativeAdViewPolicy::fitOverlay() {
  uikit::View* overlay = overlayView_.get();
  uikit::View* adView = adView_.get();
  if (!overlay || !adView) return;
  uikit::Rect bounds{0, 0, adView->frame().width, adView->frame().height};
  // Setting a frame can start another layout pass, and layout leads back here, so an unchanged
  // frame is left alone.
  if (!(overlay->frame() == bounds)) overlay->setFrame(bounds);
}

void DVANativeAdViewPolicy::updateAttributionView() {
  auto attribution = attributionOf(nativeAd_.get());
  if (attribution) attributionView_->setAttribution(attribution);
  // Either part is enough to show the badge: one icon without text shows it, while no icons and an
  // empty text hide it. Without an attribution the view keeps its earlier content, but hidden.
  bool empty = !attribution || (attribution->icons().empty() && (!attribution->text() || attribution->text()->empty()));
  attributionView_->setHidden(empty);
  pinAttributionView();
}

void DVANativeAdViewPolicy::pinAttributionView() {
  uikit::View* adView = adView_.get();
  if (!adView) return;
  uikit::Size size = attributionView_->intrinsicContentSize();
  // Top right corner: in a container 300 wide, a badge of 80 by 16 gets x = 220 and y = 0. A
  // changed container width therefore needs a new pin.
  uikit::Rect frame{adView->frame().width - size.width, 0, size.width, size.height};
  if (!(attributionView_->frame() == frame)) attributionView_->setFrame(frame);
  // Done even when the frame stays the same, because a new attribution may have changed the
  // content without changing the size.
  attributionView_->layoutSubviews();
}

void DVANativeAdViewPolicy::orderViews() {
  uikit::View* adView = adView_.get();
  if (!adView) return;
  // The badge, then the overlay, stay above whatever the publisher adds; re-adding puts a view
  // last (on top).
  uikit::View* overlay = overlayView_.get();
  const auto& subviews = adView->subviews();
  std::size_t n = subviews.size();
  // With children badge, button and no overlay, the last one is the button, so the badge is taken
  // out and added again, giving button, badge. With an overlay, the last two must be badge,
  // overlay. Views already in order are not touched, which keeps repeated layouts from shuffling
  // them.
  bool ordered = overlay ? n >= 2 && subviews[n - 2] == attributionView_.get() && subviews[n - 1] == overlay
                         : n >= 1 && subviews[n - 1] == attributionView_.get();
  if (!ordered) {
    attributionView_->removeFromSuperview();
    adView->addSubview(*attributionView_);
    if (overlay) {
      overlay->removeFromSuperview();
      adView->addSubview(*overlay);
    }
  }
  pinAttributionView();
  fitOverlay();
}

// `storage` is the caller's slot for this asset, and a null view clears it. A view that still
// takes user interaction is only reported in the log; it is assigned all the same.
void DVANativeAdViewPolicy::replaceAssetWithNameWithAssetView(const std::string& name, uikit::View* view,
                                                              DVAWeakView& storage) {
  uikit::View* old = storage.get();
  if (view == old) return;
  if (view && view->isUserInteractionEnabled()) {
    DVALogger::sharedInstance().logPublicMessage(kInteractiveAssetViewMessage + describe(*view));
  }
  storage = DVAWeakView(view);
  // Drops dead entries, the slot's old view and any earlier registration of the new one, so a view
  // has at most one name. If A is replaced by B, both go and B is appended last, which also puts
  // it last in hit testing.
  std::erase_if(assetViewAssetNames_, [&](const auto& entry) {
    uikit::View* v = entry.first.get();
    return !v || v == old || v == view;
  });
  if (view && !name.empty()) assetViewAssetNames_.emplace_back(DVAWeakView(view), name);
}

// Prunes destroyed views first, so the raw pointers returned are non-null. They own nothing: use
// the list at once and don't store it.
std::vector<std::pair<uikit::View*, std::string>> DVANativeAdViewPolicy::assetViews() {
  std::erase_if(assetViewAssetNames_, [](const auto& entry) { return !entry.first.get(); });
  std::vector<std::pair<uikit::View*, std::string>> out;
  for (const auto& [view, name] : assetViewAssetNames_) out.emplace_back(view.get(), name);
  return out;
}

void DVANativeAdViewPolicy::adViewDidLayoutSubviews() {
  orderViews();
  if (nativeAd_ && !nativeAd_->hasRecordedImpression()) checkForImpression();
}

void DVANativeAdViewPolicy::adViewDidMoveToSuperview() { adViewDidLayoutSubviews(); }

// The view's rectangle in the container's coordinates, or nothing when the two can't be related.
std::optional<uikit::Rect> DVANativeAdViewPolicy::frameInAdView(const uikit::View& view) const {
  uikit::View* adView = adView_.get();
  if (!adView) return std::nullopt;
  uikit::Rect frame = view.frame();
  if (view.isDescendantOfView(*adView)) {
    // The view's own frame is already relative to its parent, so the sum starts at the parent and
    // stops before the container. A view at (10, 5) inside a box at (20, 30) comes out at (30,
    // 35).
    for (const uikit::View* v = view.superview(); v && v != adView; v = v->superview()) {
      frame.x += v->frame().x;
      frame.y += v->frame().y;
    }
    return frame;
  }
  // Elsewhere in the window: through GTK's own geometry.
  int x = 0;
  int y = 0;
  // The frame is relative to the superview, so the translation starts from that widget. GTK takes
  // whole pixels, so fractions are cut off, and it fails when the widgets share no common
  // ancestor.
  if (!view.superview() ||
      !gtk_widget_translate_coordinates(view.superview()->widget(), adView->widget(), static_cast<int>(frame.x),
                                        static_cast<int>(frame.y), &x, &y)) {
    return std::nullopt;
  }
  frame.x = x;
  frame.y = y;
  return frame;
}

DVANativeAdViewPolicy::Hit DVANativeAdViewPolicy::assetAtLocation(DVATouchLocation location) {
  DVANativeAdAttributionView& badge = *attributionView_;
  if (!badge.isHidden() && contains(badge.frame(), location)) {
    DVATouchLocation inBadge{location.x - badge.frame().x, location.y - badge.frame().y};
    // Badge children are placed relative to the badge: with the badge at (220, 0), a click at
    // (230, 5) is tested as (10, 5). Whatever misses the icon counts as the text, gaps included.
    if (contains(badge.iconView().frame(), inBadge)) return {attributionIconAssetName_, &badge.iconView()};
    return {attributionTextAssetName_, &badge.textView()};
  }
  // Registration order decides between overlapping views.
  for (const auto& [view, name] : assetViews()) {
    auto frame = frameInAdView(*view);
    if (frame && contains(*frame, location) && !view->isHidden()) return {name, view};
  }
  // A click that hits no asset still counts, as one on the background.
  return {backgroundAssetName_, adView_.get()};
}

void DVANativeAdViewPolicy::handleTap(DVATouchLocation location) {
  if (!adView_.get()) return;
  Hit hit = assetAtLocation(location);
  auto environment = tapHandlingEnvironmentWithTapLocation(location);
  // The ad may be replaced by what the click sets off.
  if (auto ad = nativeAd_) ad->performClickOnViewAssetNameEnvironment(hit.view, hit.assetName, environment);
}

foundation::Dictionary DVANativeAdViewPolicy::tapHandlingEnvironmentWithTapLocation(DVATouchLocation location) {
  foundation::Dictionary rectangles;
  for (const auto& [view, name] : assetViews()) {
    // Hidden views are listed too, unlike in the hit test. If two views share a name, the later
    // one's rectangle replaces the earlier's.
    if (auto frame = frameInAdView(*view)) rectangles[name] = rectangle(*frame);
  }
  DVANativeAdAttributionView& badge = *attributionView_;
  if (!badge.isHidden()) {
    auto offset = [&](uikit::Rect r) {
      r.x += badge.frame().x;
      r.y += badge.frame().y;
      return r;
    };
    rectangles[attributionIconAssetName_] = rectangle(offset(badge.iconView().frame()));
    rectangles[attributionTextAssetName_] = rectangle(offset(badge.textView().frame()));
  }
  uikit::View* adView = adView_.get();
  return {{"click_point", foundation::Dictionary{{"x", location.x}, {"y", location.y}}},
          {"native_view_rectangle", rectangle(adView ? dva_boundsInWindow(*adView) : uikit::Rect{})},
          {"view_rectangles", std::move(rectangles)}};
}

void DVANativeAdViewPolicy::checkForImpression() {
  uikit::View* adView = adView_.get();
  if (!adView) return;
  // Any visible part at all records the impression right away; only a wholly unseen container
  // needs the monitor. The delegate is told in both cases, and again on later layouts while the
  // impression is still unrecorded.
  if (dva_visibleBounds(*adView) == uikit::Rect{}) {
    startImpressionMonitoring();
  } else {
    recordImpression();
  }
  if (auto d = delegate_.lock()) d->nativeAdViewPolicyDidStartedTrackingView(*this, *adView);
}

void DVANativeAdViewPolicy::startImpressionMonitoring() {
  // Layouts keep coming while the container is out of sight; a monitor already running is kept,
  // not restarted.
  if (impressionMonitor_) return;
  impressionMonitor_ = DVARadiviVazuMonitor::initWithView(adView_.get(), samplingInterval_);
  if (!impressionMonitor_) return;
  auto forwarder = std::make_shared<MonitorForwarder>();
  forwarder->policy = weak_from_this();
  impressionMonitor_->setDelegate(forwarder);
  impressionMonitor_->startMonitoring();
}

void DVANativeAdViewPolicy::stopImpressionMonitoring() {
  if (!impressionMonitor_) return;
  // The member is emptied before the monitor is called, so a nested call to stop finds nothing to
  // do, and the local keeps the monitor alive until both calls are done.
  auto monitor = std::move(impressionMonitor_);
  monitor->setDelegate(nullptr);
  monitor->stopMonitoring();
}

// Monitoring ends first, so that no further refresh reports the same sighting. The impression goes
// to the ad set at this moment.
void DVANativeAdViewPolicy::recordImpression() {
  stopImpressionMonitoring();
  if (nativeAd_) nativeAd_->recordImpression();
}

void DVANativeAdViewPolicy::radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) {
  if (monitor.monitoredViewVisible()) recordImpression();
}

// ---- the containers' common part ----

DVANativeAdView::DVANativeAdView(uikit::Rect frame, const char* iconName, const char* textName,
                                 const char* backgroundName)
    : DVAClippingView(frame),
      nativeAdViewPolicy_(DVANativeAdViewPolicy::initWithAdView(this, iconName, textName, backgroundName)) {
  // GTK's layout pass stands in for the platform's: after it, on the next idle turn (moving the
  // badge inside the pass would start another one).
  allocateHandler_ = g_signal_connect(widget(), "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                                        auto* self = static_cast<DVANativeAdView*>(data);
                                        // Several allocations before the idle turn share one
                                        // layout.
                                        if (self->layoutIdle_) return;
                                        self->layoutIdle_ = g_idle_add(
                                            +[](gpointer data) -> gboolean {
                                              auto* self = static_cast<DVANativeAdView*>(data);
                                              // Cleared before the layout, so an allocation that
                                              // the layout itself causes can queue a new turn, and
                                              // the destructor won't remove a source that has
                                              // finished.
                                              self->layoutIdle_ = 0;
                                              self->layoutSubviews();
                                              return G_SOURCE_REMOVE;
                                            },
                                            self);
                                      }),
                                      this);
  parentHandler_ = g_signal_connect(widget(), "parent-set", G_CALLBACK(+[](GtkWidget* widget, GtkWidget*, gpointer data) {
                                      // The signal also comes when the widget loses its parent;
                                      // only gaining one counts.
                                      if (gtk_widget_get_parent(widget)) static_cast<DVANativeAdView*>(data)->didMoveToSuperview();
                                    }),
                                    this);
}

DVANativeAdView::~DVANativeAdView() {
  // The pending idle call and both handlers hold a raw pointer to this view, so they go before
  // anything is torn down.
  if (layoutIdle_) g_source_remove(layoutIdle_);
  g_signal_handler_disconnect(widget(), allocateHandler_);
  g_signal_handler_disconnect(widget(), parentHandler_);
  // The policy's gesture and badge refer to this view: let them go while it still exists.
  nativeAdViewPolicy_.reset();
}

void DVANativeAdView::layoutSubviews() {
  if (nativeAdViewPolicy_) nativeAdViewPolicy_->adViewDidLayoutSubviews();
}

void DVANativeAdView::didMoveToSuperview() {
  if (nativeAdViewPolicy_) nativeAdViewPolicy_->adViewDidMoveToSuperview();
}

void DVANativeAdView::setAsset(const char* name, uikit::View* view, DVAWeakView& storage) {
  if (nativeAdViewPolicy_) nativeAdViewPolicy_->replaceAssetWithNameWithAssetView(name, view, storage);
}

void DVANativeAdView::setAd(std::shared_ptr<DVANativeAd> ad) {
  if (!nativeAdViewPolicy_) return;
  // The ad hears when the container starts tracking it (a network wants to know it was rendered).
  nativeAdViewPolicy_->setDelegate(std::weak_ptr<DVANativeAdViewPolicyDelegate>(ad));
  nativeAdViewPolicy_->setNativeAd(std::move(ad));
  layoutSubviews();
}

}  // namespace brimvale::ads
