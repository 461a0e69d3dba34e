#pragma once
// How ad pages keep their website data (cookies, local storage, caches), in the web context of
// their own that every ad page uses (webkit/AdWebContext.h): while ad tracking is limited (the
// default) nothing is kept across runs, and what an earlier run with tracking allowed kept is
// removed; with tracking allowed, folders of their own under the app's XDG data and cache folders:
//   $XDG_DATA_HOME/brimvale/ad-web/<bundle identifier>/, $XDG_CACHE_HOME/brimvale/ad-web/<bundle identifier>/
// The ad pages' refusals (downloads, printing) are logged for the publisher ("<Deviri> ...").
#include <filesystem>

#include "webkit/AdWebContext.h"

namespace brimvale::ads {

// The data the ad pages keep, with tracking limited or not. Limited, it also empties the cookie
// store of the HTTP client's guests (the requests ad hosts and pages chose).
webkit::AdWebsiteData DVAAdWebsiteDataFor(bool limitAdTracking);
// Hands the rule above (with the device's setting) and the refusal log to the web layer, before
// the first ad page is made. Idempotent; every program that makes ad views has it done as it is
// loaded.
void DVAInstallAdWebData();

}  // namespace brimvale::ads
