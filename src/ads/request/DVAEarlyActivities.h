#pragma once
// The ad code's start-up steps, filled in from the parts above the application state that own
// them (pinger, token dispenser, MRAID interceptor, crash and purchase reports, interstitial
// cache). The application installs them once, before any ad object is made.
#include "ads/core/DVAApplication.h"

namespace brimvale::ads {

DVAEarlyActivityHooks DVAEarlyActivities();
// DVAApplication::setEarlyActivityHooks(DVAEarlyActivities()).
void DVAInstallEarlyActivities();

}  // namespace brimvale::ads
