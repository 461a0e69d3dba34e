#include <gtest/gtest.h>

#include "ads/model/DVAInAppPurchase.h"
#include "ads/model/DVAPinger.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVAEarlyActivities.h"
#include "dispatch/Dispatch.h"
#include "storekit/StoreKit.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Process.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;

// The steps change process-wide state (the terminate handler, the payment queue's observers, the
// shared pinger's timer), so they run in a process of their own: 0 when every step reached its
// part, else the number of the first that did not.
int runEveryStep() {
  brimvale::testing::TempDir dir;
  brimvale::testing::ScopedXdgHome home(dir.path());
  auto hooks = DVAEarlyActivities();
  if (!hooks.allowMRAIDInterceptor || !hooks.createTokenDispenser || !hooks.startPinger ||
      !hooks.purchaseReportingShouldBeEnabled || !hooks.enablePurchaseReporting || !hooks.enableCrashReporting ||
      !hooks.createInterstitialCache)
    return 10;
  if (hooks.startContentHashing || hooks.stopContentHashing) return 11;  // the application's own

  DVAMRAIDInterceptor::disallow();
  hooks.allowMRAIDInterceptor();
  if (!DVAMRAIDInterceptor::isAllowed()) return 12;

  hooks.enableCrashReporting();
  if (!DVACrashReporter::sharedInstance().reportingEnabled()) return 13;

  if (!hooks.purchaseReportingShouldBeEnabled()) return 14;  // no measurement probe here
  hooks.enablePurchaseReporting();
  if (!DVAInAppPurchaseTransactionReporter::sharedInstance().reportingEnabled()) return 15;
  if (storekit::PaymentQueue::defaultQueue().observerCount() != 1) return 16;

  hooks.startPinger();
  if (!dispatch::runMainUntil([] { return DVAPinger::sharedInstance().scheduler() != nullptr; }, 10s)) return 17;
  return 0;
}

TEST(EarlyActivitiesDeathTest, EveryStepReachesItsPart) {
  EXPECT_EXIT(brimvale::testing::exitWith(runEveryStep()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimvale::ads
