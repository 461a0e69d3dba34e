/*
 * Builds a full DVASlotEnvironment in its constructor, so a test passes `environment` on and then
 * drives the ad objects through the other fields. The web view factories are given `pages` for the
 * core page and `creatives` for the ads, and each timer asked for leaves its record in `timers`.
 * The environment's lambdas and pointers refer back into this object, so it must stay where it was
 * built and outlive their use.
 */
#pragma once
// What the ad objects an adapter makes work with in a test: scripted core page and creative web
// views, the test's own timers (never fired unless the test fires them), flag store and
// notification centre.
#include <functional>
#include <memory>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "ads/request/DVASDKCoreController.h"
#include "ads/request/DVASDKCoreWebView.h"
#include "ads/request/DVASlot.h"
#include "support/Files.h"
#include "support/webkit/FakeAdWebView.h"

namespace brimvale::ads::testing {

// Shared by the test and the timer, so it can still be read after the timer is gone. `cancelled`
// is just a mark: calling `fire` on a cancelled record still runs the block.
struct TimerRecord {
  double seconds;
  std::function<void()> fire;
  bool cancelled = false;
};

struct SlotWorld {
  struct FakeTimer : DVASlotTimer {
    std::shared_ptr<TimerRecord> record;
    explicit FakeTimer(std::shared_ptr<TimerRecord> r) : record(std::move(r)) {}
    ~FakeTimer() override { invalidate(); }
    void invalidate() override { record->cancelled = true; }
  };

  SlotWorld() {
    DVASetAdServerBaseURL("http://127.0.0.1:9");
    coreWebView = DVASDKCoreWebView::make(brimvale::testing::FakeAdWebView::factory(&pages));
    controller = DVASDKCoreController::make(coreWebView, [this] { return clock; });
    environment.coreController = controller;
    environment.webViewFactory = brimvale::testing::FakeAdWebView::factory(&creatives);
    environment.timerMaker = [this](double seconds, std::function<void()> fire) {
      auto record = std::make_shared<TimerRecord>(TimerRecord{seconds, std::move(fire)});
      timers.push_back(record);
      return std::make_unique<FakeTimer>(record);
    };
    environment.center = &center;
    environment.flagDefaults = &defaults;
    environment.application = application;
    environment.clock = [this] { return clock; };
  }

  brimvale::testing::TempDir dir;
  foundation::UserDefaults defaults{dir.path() / "flags.plist"};
  foundation::NotificationCenter center;
  // Must stay below `defaults` and `center`, which its initialiser uses.
  std::shared_ptr<DVAApplication> application =
      std::make_shared<DVAApplication>("1", "com.example.adapters", defaults, center);
  std::vector<brimvale::testing::FakeAdWebView*> pages, creatives;
  std::vector<std::shared_ptr<TimerRecord>> timers;
  std::shared_ptr<DVASDKCoreWebView> coreWebView;
  std::shared_ptr<DVASDKCoreController> controller;
  std::uint64_t clock = 1'000'000;
  DVASlotEnvironment environment;
};

}  // namespace brimvale::ads::testing
