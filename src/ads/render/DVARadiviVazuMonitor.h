#pragma once
// Samples one view's visible rectangle (in window coordinates) at a fixed interval on the main
// loop and tells its delegate after every sample. The delegate (the slot) is held strongly until
// it is cleared: whoever ends the monitoring must clear it.
//
// The fields are shared between the main thread and the monitor's serial lock queue: reads wait
// on the queue, writes are queued on it. Sampling runs on the main thread.
#include <functional>
#include <memory>

#include "ads/core/DVAScheduler.h"
#include "dispatch/Dispatch.h"
#include "uikit/View.h"

namespace brimvale::ads {

class DVARadiviVazuMonitor;

class DVARadiviVazuMonitorDelegate {
public:
  virtual ~DVARadiviVazuMonitorDelegate() = default;
  // After each sample, on the main thread.
  virtual void radiviVazuMonitorDidRefresh(DVARadiviVazuMonitor& monitor) = 0;
};

class DVARadiviVazuMonitor : public std::enable_shared_from_this<DVARadiviVazuMonitor> {
public:
  static constexpr double kDefaultSamplingInterval = 0.4;
  // The pushed sampling interval is bounded below (a tiny one would sample without pause) and
  // above (a huge one would never sample).
  static constexpr double kMinimumSamplingInterval = 0.1;
  static constexpr double kMaximumSamplingInterval = 86400;
  // A pushed interval made sane: NaN or not positive gives the default, one outside the bounds
  // the nearer bound (logged once).
  static double samplingIntervalFromSetting(double seconds);

  // Null when there is no view. `samplingInterval` gives the seconds between samples when
  // monitoring starts (empty: the shared core controller's setting).
  static std::shared_ptr<DVARadiviVazuMonitor> initWithView(uikit::View* view,
                                                            std::function<double()> samplingInterval = {});
  ~DVARadiviVazuMonitor();
  DVARadiviVazuMonitor(const DVARadiviVazuMonitor&) = delete;
  DVARadiviVazuMonitor& operator=(const DVARadiviVazuMonitor&) = delete;

  // Samples every interval from one interval after now; starting twice does nothing more.
  void startMonitoring();
  void stopMonitoring();
  bool isMonitoring() const;
  // The interval of the running scheduler (0 when not monitoring).
  double monitoringInterval() const;
  // One sample on the main thread (at once when already there).
  void sample();
  // Main thread: measures the view, stores the result and tells the delegate.
  void updateViewBounds();

  uikit::Rect monitoredViewVisibleBounds() const;
  void setMonitoredViewVisibleBounds(uikit::Rect bounds);
  bool monitoredViewVisible() const;
  std::shared_ptr<DVARadiviVazuMonitorDelegate> delegate() const;
  void setDelegate(std::shared_ptr<DVARadiviVazuMonitorDelegate> delegate);
  // Null once the view is gone.
  uikit::View* monitoredView() const;

private:
  DVARadiviVazuMonitor(uikit::View* view, std::function<double()> samplingInterval);

  std::unique_ptr<dispatch::SerialQueue> lockQueue_;
  std::function<double()> samplingInterval_;
  // Guarded by lockQueue_.
  std::shared_ptr<DVAScheduler> updateViewBoundsScheduler_;
  std::shared_ptr<DVARadiviVazuMonitorDelegate> delegate_;
  uikit::Rect monitoredViewVisibleBounds_;
  bool monitoredViewVisible_ = false;
  // Weak: the view's lifetime says whether the pointer still holds.
  uikit::View* monitoredView_;
  std::weak_ptr<const void> monitoredViewAlive_;
};

}  // namespace brimvale::ads
