#pragma once
// The slot's visibility reporting: when the monitor of its ad view runs, what each report holds
// and where it goes. Reports go to the core page by default (under a unit ID, through a lent core
// web view), or to the creative once it asked for them before any monitoring ran. Owned by its
// slot; main thread.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ads/render/DVAAdViewRadiviVazuReporter.h"
#include "ads/render/DVARadiviVazuMonitor.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "uikit/View.h"

namespace brimvale::ads {

class DVASlot;

class DVASlotRadiviVazu final : public DVARadiviVazuMonitorDelegate,
                                public DVARadiviVazuObserver,
                                public DVAAdViewRadiviVazuReporterObserver {
public:
  DVASlotRadiviVazu(DVASlot& slot, foundation::NotificationCenter& center);
  DVASlotRadiviVazu(const DVASlotRadiviVazu&) = delete;
  DVASlotRadiviVazu& operator=(const DVASlotRadiviVazu&) = delete;

  bool sendRadiviVazuMessagesToAdView() const { return sendRadiviVazuMessagesToAdView_; }
  std::uint64_t radiviVazuID() const { return radiviVazuID_; }
  const std::shared_ptr<DVARadiviVazuMonitor>& radiviVazuMonitor() const { return radiviVazuMonitor_; }
  // The view whose visibility is measured: the ad view, until the slot is invalidated.
  uikit::View* radiviVazuMonitoredView() const;
  void setRadiviVazuMonitoredView(uikit::View* view);
  // The core web view lent for the reports, or null.
  const std::shared_ptr<DVASDKCoreWebView>& SDKCoreWebView() const { return SDKCoreWebView_; }
  bool canEnableRadiviVazuMonitoring() const;
  void createRadiviVazuMonitor();
  void startRadiviVazuReportingIfEnabled();
  // Stops monitoring, sends the final report and gives the core web view back. Every end of an
  // ad or of the slot's owner calls it: the monitor keeps the slot alive until then.
  void finishRadiviVazuReporting();
  bool monitoredViewIsSubviewOfDeviceScreen() const;
  // One sample now, when a monitor runs.
  void sample();
  void radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) override;
  void radiviVazuMonitorWillUnload(DVARadiviVazuMonitor& monitor);
  // {"units": [one unit]}; the final one carries "doneReasonCode" "u".
  foundation::Dictionary radiviVazuParametersRadiviVazuUnloaded(DVARadiviVazuMonitor& monitor, bool unloaded) const;
  std::string adFormat() const;
  // {"top", "bottom", "left", "right"} of the standardised rectangle.
  static foundation::Dictionary dictionaryForBounds(uikit::Rect bounds);
  // From the ad view's reporter.
  bool radiviVazuMonitoringStarted() override;
  // From the reporter and the core web view.
  void radiviVazuMonitoringDidStop() override;
  void radiviVazuVisibilityChanged(bool visible) override;
  // The banner's view joined a window (nullptr: it left its window).
  void bannerDidMoveToWindow(GtkWindow* window);
  void interstitialViewWillAppear();
  void interstitialViewWillDisappear();

  // This part as the monitor, the reporter and the core web view hold it: it lives as long as
  // the slot (a strong one keeps the slot alive).
  std::shared_ptr<DVASlotRadiviVazu> sharedHandle();

private:
  void sendRadiviVazuReport(const foundation::Dictionary& report);

  DVASlot& slot_;
  foundation::NotificationCenter& center_;
  bool sendRadiviVazuMessagesToAdView_ = false;
  std::uint64_t radiviVazuID_ = 0;
  std::shared_ptr<DVARadiviVazuMonitor> radiviVazuMonitor_;
  uikit::View* radiviVazuMonitoredView_ = nullptr;
  std::weak_ptr<const void> radiviVazuMonitoredViewAlive_;
  std::shared_ptr<DVASDKCoreWebView> SDKCoreWebView_;
};

}  // namespace brimvale::ads
