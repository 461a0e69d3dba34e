#pragma once
// Starts usage reporting and the online parameters at launch, and traces each change of the
// application's state ({"event":"app_state","state":"active"|"inactive"|"background"|"foreground"}).
#include <string>

#include "app/Trace.h"
#include "uikit/Application.h"

namespace brimvale::app {

class AppDelegate : public uikit::ApplicationDelegate {
public:
  explicit AppDelegate(const Trace& trace) : trace_(trace) {}
  bool didFinishLaunching() override;
  void didBecomeActive() override { traceState("active"); }
  void willResignActive() override { traceState("inactive"); }
  void didEnterBackground() override { traceState("background"); }
  void willEnterForeground() override { traceState("foreground"); }
  // The analytics application key: Info.plist "BrimvaleAppKey" (BRIMVALE_APP_KEY overrides).
  static std::string appKey();

private:
  void traceState(const char* state) const { trace_.record({{"event", "app_state"}, {"state", state}}); }
  const Trace& trace_;
};

}  // namespace brimvale::app
