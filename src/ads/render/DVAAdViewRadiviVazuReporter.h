#pragma once
// Links an ad view to the slot that owns it for visibility reporting asked for by the creative:
// "start" hands the reports to the creative, "stop" hands them back to the core page. Main thread.
#include <memory>

namespace brimvale::ads {

// The slot, as the reporter sees it.
class DVAAdViewRadiviVazuReporterObserver {
public:
  virtual ~DVAAdViewRadiviVazuReporterObserver() = default;
  // True when the creative now gets the reports; false when a monitor already runs for the page.
  virtual bool radiviVazuMonitoringStarted() = 0;
  virtual void radiviVazuMonitoringDidStop() = 0;
};

class DVAAdViewRadiviVazuReporter {
public:
  DVAAdViewRadiviVazuReporter() = default;
  // Still reporting: the observer is told, on a later main-loop turn, that monitoring stopped.
  ~DVAAdViewRadiviVazuReporter();
  DVAAdViewRadiviVazuReporter(const DVAAdViewRadiviVazuReporter&) = delete;
  DVAAdViewRadiviVazuReporter& operator=(const DVAAdViewRadiviVazuReporter&) = delete;

  bool reporting() const { return reporting_; }
  std::shared_ptr<DVAAdViewRadiviVazuReporterObserver> observer() const { return observer_.lock(); }
  void setObserver(std::weak_ptr<DVAAdViewRadiviVazuReporterObserver> observer) { observer_ = std::move(observer); }

  void start();
  void stop();

private:
  bool reporting_ = false;
  std::weak_ptr<DVAAdViewRadiviVazuReporterObserver> observer_;
};

}  // namespace brimvale::ads
