/*
 * Holds the last reported position and its time in one process-wide object; each access takes the
 * object's mutex, and an accepted position changes all three fields together.
 */
#include "analytics/device/BeaconLocation.h"

#include "analytics/device/SystemSources.h"
#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

BeaconLocation& BeaconLocation::sharedInstance() {
  // Never deleted, so code running at process exit can still use it.
  static BeaconLocation* instance = new BeaconLocation();
  return *instance;
}

void BeaconLocation::setLatitudeLongitude(double latitude, double longitude) {
  // One zero is enough to refuse the position, so a point exactly on the equator is not stored.
  if (latitude == 0 || longitude == 0) {
    bklog::log("Latitude or longitude may be wrong.");
    return;
  }
  std::lock_guard lock(mutex_);
  latitude_ = latitude;
  longitude_ = longitude;
  gpsTime_ = nowSeconds();
}

double BeaconLocation::latitude() const {
  std::lock_guard lock(mutex_);
  return latitude_;
}
double BeaconLocation::longitude() const {
  std::lock_guard lock(mutex_);
  return longitude_;
}
double BeaconLocation::gps_time() const {
  std::lock_guard lock(mutex_);
  return gpsTime_;
}
void BeaconLocation::clear() {
  std::lock_guard lock(mutex_);
  latitude_ = longitude_ = gpsTime_ = 0;
}

}  // namespace brimvale::analytics
