/*
 * Passes start and stop on to a weakly held observer, and remembers in reporting_ whether it
 * accepted, so stop does nothing without an accepted start.
 */
#include "ads/render/DVAAdViewRadiviVazuReporter.h"

#include "dispatch/Dispatch.h"

namespace brimvale::ads {

DVAAdViewRadiviVazuReporter::~DVAAdViewRadiviVazuReporter() {
  if (!reporting_) return;
  // Captures the weak pointer, not this, which is gone by then.
  dispatch::main().async([observer = observer_] {
    if (auto o = observer.lock()) o->radiviVazuMonitoringDidStop();
  });
}

void DVAAdViewRadiviVazuReporter::start() {
  auto o = observer();
  reporting_ = o && o->radiviVazuMonitoringStarted();
}

void DVAAdViewRadiviVazuReporter::stop() {
  if (!reporting_) return;
  if (auto o = observer()) o->radiviVazuMonitoringDidStop();
  reporting_ = false;
}

}  // namespace brimvale::ads
