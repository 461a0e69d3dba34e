#pragma once
// The app's own ad host: started when no ad-serving host is configured, so the ads have a host
// to talk to (the bundle's house ads, or "no fill" when it has none).
#include <memory>
#include <thread>

#include "adhost/HouseAdHost.h"
#include "app/Trace.h"

namespace brimvale::app {

// When BrimvaleAdServerURL / BRIMVALE_AD_SERVER_URL names no usable host: starts the house-ad host
// on a thread of its own, so that reading its ads and starting its server overlap GTK's start, and
// makes it the ad code's host, which waits for its address at its first use. Logs and traces its
// address, or why it did not start. The host runs until the returned object goes. Nothing when a
// host is configured.
class HouseAdHostStart {
public:
  static std::unique_ptr<HouseAdHostStart> beginIfNeeded(const Trace& trace);
  explicit HouseAdHostStart(const Trace& trace);
  ~HouseAdHostStart();  // waits for the start, then stops the host

  HouseAdHostStart(const HouseAdHostStart&) = delete;
  HouseAdHostStart& operator=(const HouseAdHostStart&) = delete;

private:
  std::unique_ptr<adhost::HouseAdHost> host_;  // written by thread_ only, read after it is joined
  std::thread thread_;
};

}  // namespace brimvale::app
