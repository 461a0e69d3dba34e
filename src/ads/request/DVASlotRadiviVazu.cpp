// The slot's visibility reporting: when the monitor runs, what each report holds and where it
// goes. Main thread.
#include "ads/core/DVACategories.h"
#include "ads/core/DVADevice.h"
#include "ads/core/DVAJSON.h"
#include "ads/model/DVARequest.h"
#include "ads/render/DVAAdView.h"
#include "ads/render/DVAMobileAdsAdditions.h"
#include "ads/request/DVASlot.h"
#include "uikit/Window.h"

namespace brimvale::ads {

using foundation::Dictionary;
using foundation::Value;

std::shared_ptr<DVASDKCoreController> DVASlot::coreController() const {
  return env_.coreController ? env_.coreController : DVASDKCoreController::sharedPointer();
}

uikit::View* DVASlot::radiviVazuMonitoredView() const {
  return radiviVazuMonitoredViewAlive_.expired() ? nullptr : radiviVazuMonitoredView_;
}

void DVASlot::setRadiviVazuMonitoredView(uikit::View* view) {
  radiviVazuMonitoredView_ = view;
  radiviVazuMonitoredViewAlive_ = view ? view->lifetime() : std::weak_ptr<const void>();
}

bool DVASlot::canEnableRadiviVazuMonitoring() const {
  if (isMediating() || !viewHasMadeImpression_) return false;
  if ((ad_ && ad_->radiviVazuConfigurations()) || isMRAIDEnabled()) return true;
  return sendRadiviVazuMessagesToAdView_;
}

void DVASlot::createRadiviVazuMonitor() {
  auto controller = coreController();
  radiviVazuMonitor_ = DVARadiviVazuMonitor::initWithView(
      radiviVazuMonitoredView(), [controller] { return controller->radiviVazuSamplingInterval(); });
  if (!radiviVazuMonitor_) return;
  if (!sendRadiviVazuMessagesToAdView_) {
    radiviVazuID_ = application().nextRadiviVazuID();
    SDKCoreWebView_ = controller->SDKCoreWebViewForRadiviVazuProcessing();
    if (SDKCoreWebView_) SDKCoreWebView_->setRadiviVazuObserverForRadiviVazuID(weak_from_this(), radiviVazuID_);
  }
  radiviVazuMonitor_->setDelegate(shared_from_this());
}

void DVASlot::startRadiviVazuReportingIfEnabled() {
  if (!canEnableRadiviVazuMonitoring()) return;
  if (!radiviVazuMonitor_) createRadiviVazuMonitor();
  if (!radiviVazuMonitor_) return;
  radiviVazuMonitor_->sample();
  if (monitoredViewIsSubviewOfDeviceScreen()) radiviVazuMonitor_->startMonitoring();
}

void DVASlot::finishRadiviVazuReporting() {
  if (auto monitor = std::move(radiviVazuMonitor_)) {
    radiviVazuMonitor_.reset();
    monitor->stopMonitoring();
    monitor->setDelegate(nullptr);
    radiviVazuMonitorWillUnload(*monitor);
  }
  if (auto view = std::move(SDKCoreWebView_)) {
    SDKCoreWebView_.reset();
    view->removeRadiviVazuObserverForRadiviVazuID(radiviVazuID_);
    coreController()->finishedUsingSDKCoreWebViewForRadiviVazuProcessing(view);
  }
}

bool DVASlot::monitoredViewIsSubviewOfDeviceScreen() const {
  uikit::View* view = radiviVazuMonitoredView();
  return view && dva_window(*view);
}

void DVASlot::radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) {
  sendRadiviVazuReport(radiviVazuParametersRadiviVazuUnloaded(monitor, false));
  uikit::View* view = monitor.monitoredView();
  if (auto handler = ad_ ? ad_->MRAIDEventHandler() : nullptr; handler && view) handler->updatePositionFromView(*view);
}

void DVASlot::radiviVazuMonitorWillUnload(DVARadiviVazuMonitor& monitor) {
  sendRadiviVazuReport(radiviVazuParametersRadiviVazuUnloaded(monitor, true));
}

void DVASlot::sendRadiviVazuReport(const Dictionary& report) {
  auto json = dva_JSONStringPretty(report, false);
  if (!json) return;
  std::string command = "VAZA_updateRadiviVazu(" + *json + ")";
  if (sendRadiviVazuMessagesToAdView_) {
    if (adView_) adView_->executeJavaScriptAsynchronouslyFromString(command);
  } else if (SDKCoreWebView_) {
    SDKCoreWebView_->enqueueJavaScriptCommand(std::move(command));
  }
}

Dictionary DVASlot::dictionaryForBounds(uikit::Rect bounds) {
  uikit::Rect r = DVAStandardizeRect(bounds);
  return {{"top", Value(r.y)}, {"bottom", Value(r.y + r.height)}, {"left", Value(r.x)}, {"right", Value(r.x + r.width)}};
}

std::string DVASlot::adFormat() const { return adType_.isInterstitial() ? "interstitial_mb" : "banner_mb"; }

Dictionary DVASlot::radiviVazuParametersRadiviVazuUnloaded(DVARadiviVazuMonitor& monitor, bool unloaded) const {
  uikit::View* view = monitor.monitoredView();
  auto flag = [](bool on) { return Value(on ? "1" : "0"); };
  Dictionary unit{
      {"adBox", Value(dictionaryForBounds(view ? dva_boundsInWindow(*view) : uikit::Rect{}))},
      {"globalVisibleBox", Value(dictionaryForBounds(monitor.monitoredViewVisibleBounds()))},
      {"viewBox", Value(dictionaryForBounds(view ? dva_windowBounds(*view) : uikit::Rect{}))},
      {"screenDimension", Value(dictionaryForBounds(uikit::Window::mainScreenBounds()))},
      {"screenOrientation", Value(static_cast<std::int64_t>(DVADevice::sharedInstance().statusBarOrientation()))},
      {"isSubViewOfVisibleWindow", flag(view && dva_isSubviewOfVisibleWindow(*view))},
      {"isVisible", flag(monitor.monitoredViewVisible())},
      {"ad_type_mraid", flag(isMRAIDEnabled())},
      {"vazaVersion", Value(DVARequest::sdkVersion())},
      {"adFormat", Value(adFormat())},
      {"timestamp", Value(static_cast<std::int64_t>(currentTimeMilliseconds()))},
      {"hashCode", Value(static_cast<std::int64_t>(radiviVazuID_))},
  };
  if (ad_ && ad_->radiviVazuConfigurations()) unit["radiviVazuJSON"] = Value(*ad_->radiviVazuConfigurations());
  if (unloaded) unit["doneReasonCode"] = Value("u");
  return {{"units", Value(foundation::Array{Value(std::move(unit))})}};
}

bool DVASlot::radiviVazuMonitoringStarted() {
  if (radiviVazuMonitor_) return false;
  sendRadiviVazuMessagesToAdView_ = true;
  startRadiviVazuReportingIfEnabled();
  return true;
}

void DVASlot::radiviVazuMonitoringDidStop() {
  sendRadiviVazuMessagesToAdView_ = false;
  finishRadiviVazuReporting();
}

void DVASlot::radiviVazuVisibilityChanged(bool visible) {
  if (!isMRAIDEnabled()) return;
  if (auto handler = ad_->MRAIDEventHandler()) handler->updateVisibility(visible);
}

void DVASlot::bannerDidMoveToWindow(GtkWindow* window) {
  if (window) {
    if (radiviVazuMonitor_) radiviVazuMonitor_->startMonitoring();
    return;
  }
  if (radiviVazuMonitor_) {
    radiviVazuMonitor_->sample();
    radiviVazuMonitor_->stopMonitoring();
  }
  env_.center->post(kDVASlotDidLeaveWindowNotification, this);
}

void DVASlot::interstitialViewWillAppear() {
  if (radiviVazuMonitor_) radiviVazuMonitor_->startMonitoring();
}

void DVASlot::interstitialViewWillDisappear() {
  if (!radiviVazuMonitor_) return;
  radiviVazuMonitor_->sample();
  radiviVazuMonitor_->stopMonitoring();
}

}  // namespace brimvale::ads
