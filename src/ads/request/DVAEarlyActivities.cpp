/*
 * Fills a table of start-up hooks with small lambdas that look up the shared objects when a hook
 * runs, so building the table by itself creates none of them. Installing passes the finished table
 * to the application state, which holds it until the start-up steps are run.
 */
#include "ads/request/DVAEarlyActivities.h"

#include "ads/model/DVAInAppPurchase.h"
#include "ads/model/DVAPinger.h"
#include "ads/render/DVAMRAIDInterceptor.h"
#include "ads/request/DVACrashReporter.h"
#include "ads/request/DVAInterstitialCache.h"
#include "ads/request/DVAInterstitialPool.h"
#include "ads/request/DVATokenDispenser.h"
#include "eventkit/Calendar.h"

namespace brimvale::ads {

DVAEarlyActivityHooks DVAEarlyActivities() {
  DVAEarlyActivityHooks hooks;
  hooks.allowMRAIDInterceptor = [] { DVAMRAIDInterceptor::allow(); };
  hooks.createTokenDispenser = [] { DVATokenDispenser::sharedInstance(); };
  hooks.startPinger = [] { DVAPinger::sharedInstance().start(); };
  hooks.purchaseReportingShouldBeEnabled = [] { return DVAInAppPurchaseTransactionReporter::sharedInstance().shouldBeEnabled(); };
  hooks.enablePurchaseReporting = [] { DVAInAppPurchaseTransactionReporter::sharedInstance().enableReporting(); };
  hooks.enableCrashReporting = [] { DVACrashReporter::sharedInstance().enableUnlessSwitchedOff(); };
  hooks.removeCalendarFilesLeftBehind = [] { eventkit::removeCalendarFilesLeftBehind(); };
  // The factory is set before this hook touches the shared cache, so that the pools the cache
  // makes afterwards can be DVAInterstitialPool ones.
  hooks.createInterstitialCache = [] {
    DVAInterstitialPool::installAsPoolFactory();
    DVAInterstitialCache::sharedInstance();
  };
  return hooks;
}

void DVAInstallEarlyActivities() { DVAApplication::setEarlyActivityHooks(DVAEarlyActivities()); }

}  // namespace brimvale::ads
