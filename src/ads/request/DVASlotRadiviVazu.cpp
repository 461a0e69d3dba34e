/*
 * Runs the monitor of one slot's ad view and turns its refreshes into JSON reports, sent as a
 * JavaScript call to the ad view or to a borrowed core web view. Starting checks that monitoring
 * is allowed, creates the monitor if there is none, samples once and monitors continuously if the
 * view has a window. Refreshes then come in through the delegate call, and finishing builds a last
 * report before the core web view is given back. The destination flag is read both when the
 * monitor is created and at each send, so it must be set before creation.
 */
#include "ads/request/DVASlotRadiviVazu.h"

#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVAJSON.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/render/DVARenderSlot.h"
#include "ads/request/DVASlot.h"
#include "uikit/Window.h"

namespace brimvale::ads {

using foundation::Dictionary;
using foundation::Value;

DVASlotRadiviVazu::DVASlotRadiviVazu(DVASlot& slot, foundation::NotificationCenter& center)
    : slot_(slot), center_(center) {}

std::shared_ptr<DVASlotRadiviVazu> DVASlotRadiviVazu::sharedHandle() {
  // Shares the slot's reference count while pointing at this part, so no second count exists. The
  // slot must already be owned by a shared_ptr, or shared_from_this throws; its constructor is
  // therefore too early for this call.
  return std::shared_ptr<DVASlotRadiviVazu>(slot_.shared_from_this(), this);
}

uikit::View* DVASlotRadiviVazu::radiviVazuMonitoredView() const {
  // The raw pointer is handed out only while the view's lifetime token lives, so a destroyed view
  // reads as null instead of dangling.
  return radiviVazuMonitoredViewAlive_.expired() ? nullptr : radiviVazuMonitoredView_;
}

void DVASlotRadiviVazu::setRadiviVazuMonitoredView(uikit::View* view) {
  radiviVazuMonitoredView_ = view;
  radiviVazuMonitoredViewAlive_ = view ? view->lifetime() : std::weak_ptr<const void>();
}

bool DVASlotRadiviVazu::canEnableRadiviVazuMonitoring() const {
  // These two conditions come first and overrule the rest: even a creative that asked for reports
  // gets none while the slot is mediating or before the impression.
  if (slot_.isMediating() || !slot_.viewHasMadeImpression()) return false;
  if ((slot_.ad() && slot_.ad()->radiviVazuConfigurations()) || slot_.isMRAIDEnabled()) return true;
  return sendRadiviVazuMessagesToAdView_;
}

void DVASlotRadiviVazu::createRadiviVazuMonitor() {
  auto controller = slot_.coreController();
  radiviVazuMonitor_ = DVARadiviVazuMonitor::initWithView(
      radiviVazuMonitoredView(), [controller] { return controller->radiviVazuSamplingInterval(); });
  // Without a monitor, no ID is used up and no web view is borrowed, so a later start can simply
  // try again.
  if (!radiviVazuMonitor_) return;
  // Only the core page route takes an ID and a web view. On the ad view route radiviVazuID_ keeps
  // its earlier value, 0 if none was ever drawn.
  if (!sendRadiviVazuMessagesToAdView_) {
    radiviVazuID_ = slot_.application().nextRadiviVazuID();
    SDKCoreWebView_ = controller->SDKCoreWebViewForRadiviVazuProcessing();
    if (SDKCoreWebView_) SDKCoreWebView_->setRadiviVazuObserverForRadiviVazuID(sharedHandle(), radiviVazuID_);
  }
  // Set last, so the ID and the web view are in place before a refresh can ask for a report.
  radiviVazuMonitor_->setDelegate(sharedHandle());
}

void DVASlotRadiviVazu::startRadiviVazuReportingIfEnabled() {
  if (!canEnableRadiviVazuMonitoring()) return;
  if (!radiviVazuMonitor_) createRadiviVazuMonitor();
  if (!radiviVazuMonitor_) return;
  // Sampled before the window check: a view outside a window still gets one sample, while
  // continuous monitoring waits for the banner to join a window or the interstitial to appear.
  radiviVazuMonitor_->sample();
  if (monitoredViewIsSubviewOfDeviceScreen()) radiviVazuMonitor_->startMonitoring();
}

void DVASlotRadiviVazu::finishRadiviVazuReporting() {
  // Moving the monitor to a local first makes a nested call find nothing to finish, and keeps the
  // monitor alive for the last report.
  if (auto monitor = std::move(radiviVazuMonitor_)) {
    radiviVazuMonitor_.reset();
    monitor->stopMonitoring();
    monitor->setDelegate(nullptr);
    // Has to run before the block below, since a report for the core page is dropped once
    // SDKCoreWebView_ is null.
    radiviVazuMonitorWillUnload(*monitor);
  }
  if (auto view = std::move(SDKCoreWebView_)) {
    SDKCoreWebView_.reset();
    view->removeRadiviVazuObserverForRadiviVazuID(radiviVazuID_);
    slot_.coreController()->finishedUsingSDKCoreWebViewForRadiviVazuProcessing(view);
  }
}

bool DVASlotRadiviVazu::monitoredViewIsSubviewOfDeviceScreen() const {
  uikit::View* view = radiviVazuMonitoredView();
  return view && dva_window(*view);
}

void DVASlotRadiviVazu::sample() {
  if (radiviVazuMonitor_) radiviVazuMonitor_->sample();
}

void DVASlotRadiviVazu::radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) {
  sendRadiviVazuReport(radiviVazuParametersRadiviVazuUnloaded(monitor, false));
  uikit::View* view = monitor.monitoredView();
  const auto& ad = slot_.ad();
  if (auto handler = ad ? ad->MRAIDEventHandler() : nullptr; handler && view) handler->updatePositionFromView(*view);
}

void DVASlotRadiviVazu::radiviVazuMonitorWillUnload(DVARadiviVazuMonitor& monitor) {
  sendRadiviVazuReport(radiviVazuParametersRadiviVazuUnloaded(monitor, true));
}

void DVASlotRadiviVazu::sendRadiviVazuReport(const Dictionary& report) {
  auto json = dva_JSONStringPretty(report, false);
  if (!json) return;
  // The JSON text is the argument itself, not a quoted string:
  // VAZA_updateRadiviVazu({"units":[...]}).
  std::string command = "VAZA_updateRadiviVazu(" + *json + ")";
  if (sendRadiviVazuMessagesToAdView_) {
    // With the flag set but no ad view, the report is dropped; it does not fall back to the core
    // web view.
    if (DVAAdView* adView = slot_.adView()) adView->executeJavaScriptAsynchronouslyFromString(command);
  } else if (SDKCoreWebView_) {
    SDKCoreWebView_->enqueueJavaScriptCommand(std::move(command));
  }
}

Dictionary DVASlotRadiviVazu::dictionaryForBounds(uikit::Rect bounds) {
  uikit::Rect r = DVAStandardizeRect(bounds);
  // Edges, not sizes: x 10, y 20, width 300, height 50 gives top 20, bottom 70, left 10, right
  // 310.
  return {{"top", Value(r.y)}, {"bottom", Value(r.y + r.height)}, {"left", Value(r.x)}, {"right", Value(r.x + r.width)}};
}

std::string DVASlotRadiviVazu::adFormat() const {
  return slot_.adType().isInterstitial() ? "interstitial_mb" : "banner_mb";
}

Dictionary DVASlotRadiviVazu::radiviVazuParametersRadiviVazuUnloaded(DVARadiviVazuMonitor& monitor, bool unloaded) const {
  uikit::View* view = monitor.monitoredView();
  auto flag = [](bool on) { return Value(on ? "1" : "0"); };
  // A view that is gone still yields a full unit, with zero boxes for "adBox" and "viewBox". The
  // flags are the strings "1" and "0", while orientation, timestamp and hash code are integers.
  Dictionary unit{
      {"adBox", Value(dictionaryForBounds(view ? dva_boundsInWindow(*view) : uikit::Rect{}))},
      {"globalVisibleBox", Value(dictionaryForBounds(monitor.monitoredViewVisibleBounds()))},
      {"viewBox", Value(dictionaryForBounds(view ? dva_windowBounds(*view) : uikit::Rect{}))},
      {"screenDimension", Value(dictionaryForBounds(uikit::Window::mainScreenBounds()))},
      {"screenOrientation", Value(static_cast<std::int64_t>(DVADevice::sharedInstance().statusBarOrientation()))},
      {"isSubViewOfVisibleWindow", flag(view && dva_isSubviewOfVisibleWindow(*view))},
      {"isVisible", flag(monitor.monitoredViewVisible())},
      {"ad_type_mraid", flag(slot_.isMRAIDEnabled())},
      {"vazaVersion", Value(DVARequest::sdkVersion())},
      {"adFormat", Value(adFormat())},
      {"timestamp", Value(static_cast<std::int64_t>(slot_.currentTimeMilliseconds()))},
      {"hashCode", Value(static_cast<std::int64_t>(radiviVazuID_))},
  };
  const auto& ad = slot_.ad();
  if (ad && ad->radiviVazuConfigurations()) unit["radiviVazuJSON"] = Value(*ad->radiviVazuConfigurations());
  if (unloaded) unit["doneReasonCode"] = Value("u");
  return {{"units", Value(foundation::Array{Value(std::move(unit))})}};
}

bool DVASlotRadiviVazu::radiviVazuMonitoringStarted() {
  // An existing monitor has its destination settled, so the request is refused and the flag stays
  // as it was. True means the request was accepted, not that a monitor runs: if monitoring is not
  // allowed yet, the flag waits for a later start.
  if (radiviVazuMonitor_) return false;
  sendRadiviVazuMessagesToAdView_ = true;
  startRadiviVazuReportingIfEnabled();
  return true;
}

void DVASlotRadiviVazu::radiviVazuMonitoringDidStop() {
  sendRadiviVazuMessagesToAdView_ = false;
  finishRadiviVazuReporting();
}

void DVASlotRadiviVazu::radiviVazuVisibilityChanged(bool visible) {
  if (!slot_.isMRAIDEnabled()) return;
  if (auto handler = slot_.ad()->MRAIDEventHandler()) handler->updateVisibility(visible);
}

void DVASlotRadiviVazu::bannerDidMoveToWindow(GtkWindow* window) {
  if (window) {
    if (radiviVazuMonitor_) radiviVazuMonitor_->startMonitoring();
    return;
  }
  if (radiviVazuMonitor_) {
    // The sample comes before the stop so that leaving the window is measured. The monitor is
    // kept, and joining a window again resumes it under the same ID.
    radiviVazuMonitor_->sample();
    radiviVazuMonitor_->stopMonitoring();
  }
  center_.post(kDVASlotDidLeaveWindowNotification, &slot_);
}

void DVASlotRadiviVazu::interstitialViewWillAppear() {
  if (radiviVazuMonitor_) radiviVazuMonitor_->startMonitoring();
}

void DVASlotRadiviVazu::interstitialViewWillDisappear() {
  if (!radiviVazuMonitor_) return;
  radiviVazuMonitor_->sample();
  radiviVazuMonitor_->stopMonitoring();
}

}  // namespace brimvale::ads
