#pragma once
// The last position the application reported.
#include <mutex>

namespace brimvale::analytics {

class BeaconLocation {
public:
  static BeaconLocation& sharedInstance();
  // Both non-zero: stored with now as gps_time; otherwise logs "Latitude or longitude may be
  // wrong." and keeps the previous fix.
  void setLatitudeLongitude(double latitude, double longitude);
  double latitude() const;
  double longitude() const;
  double gps_time() const;
  void clear();

private:
  BeaconLocation() = default;
  mutable std::mutex mutex_;
  double latitude_ = 0;
  double longitude_ = 0;
  double gpsTime_ = 0;
};

}  // namespace brimvale::analytics
