#pragma once
// The ad code's start-up steps, filled in from the parts above the application state that own
// them (pinger, token dispenser, MRAID interceptor, crash and purchase reports, interstitial
// cache). A program that links the slot (every public ad class does) has them installed as it
// is loaded; they run once, at the first of: the application's launch, the first slot, the
// first request. Installing them again (or other steps, in tests) before that is harmless.
#include "ads/core/DVAApplication.h"

namespace brimvale::ads {

DVAEarlyActivityHooks DVAEarlyActivities();
// DVAApplication::setEarlyActivityHooks(DVAEarlyActivities()).
void DVAInstallEarlyActivities();

}  // namespace brimvale::ads
