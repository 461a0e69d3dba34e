#pragma once
// What a slot works with: the services it uses (each replaceable, so tests can give their own)
// and the one-shot timers behind its reload and its load bounds.
#include <cstdint>
#include <functional>
#include <memory>

#include "ads/core/DVAApplication.h"
#include "ads/request/DVASDKCoreController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "network/HttpClient.h"
#include "storekit/ProductSheet.h"
#include "webkit/AdWebView.h"

namespace brimvale::ads {

class DVAClickTrackerCollection;

// A one-shot timer on the main loop; it never fires once cancelled or destroyed.
class DVASlotTimer {
public:
  virtual ~DVASlotTimer() = default;
  virtual void invalidate() = 0;
};
using DVASlotTimerMaker =
    std::function<std::unique_ptr<DVASlotTimer>(double seconds, std::function<void()> fire)>;
// The GLib one-shot timer slots use when their environment gives no timer maker.
std::unique_ptr<DVASlotTimer> DVAMakeMainLoopSlotTimer(double seconds, std::function<void()> fire);

// Defaults of the bounds on fetching and rendering (flags "/deviri/ads/slot_fetch_timeout" and
// "/deviri/ads/slot_render_timeout", seconds).
inline constexpr double kDVASlotDefaultFetchTimeoutSeconds = 30;
inline constexpr double kDVASlotDefaultRenderTimeoutSeconds = 15;

// What a slot works with; every empty member takes the process's own.
struct DVASlotEnvironment {
  std::shared_ptr<DVASDKCoreController> coreController;  // DVASDKCoreController::sharedPointer()
  webkit::AdWebViewFactory webViewFactory;               // the WebKitGTK view
  DVASlotTimerMaker timerMaker;                          // GLib one-shot timers
  foundation::NotificationCenter* center = nullptr;      // the default centre
  foundation::UserDefaults* flagDefaults = nullptr;      // the per-game user defaults
  DVAClickTrackerCollection* clickTrackers = nullptr;    // the shared collection
  std::shared_ptr<DVAApplication> application;           // DVAApplication::sharedPointer()
  std::function<std::uint64_t()> clock;                  // DVAAbsoluteTime, milliseconds
  storekit::ProductSheetFactory productSheetFactory;     // the desktop's (no store)
  network::HttpClient* httpClient = nullptr;             // HttpClient::shared(), for the ad URL
};

}  // namespace brimvale::ads
