#pragma once
// Answers every "mraid.js" that an ad page asks for with our own MRAID implementation script,
// chosen by the ad view whose page asked (found by the page itself, so two ad views that show
// pages at one address each get their own script; by the page's address in the URL stash only
// when the page cannot be named) and where that view is shown: the banner script for a banner slot's ad view, the
// interstitial script for an interstitial slot's, and the expanded-banner script for any other
// ad view (a web-app ad or a creative opened full screen). The scripts are fetched from the paths
// the core page's settings name (defaults on the ad host), and only while requests are being made:
// the switch (allow / disallow) and the counter that loading slots and full-screen ad views raise
// and lower.
//
// Class state: any thread, under one lock. Requests: main thread (the web view hands them over
// through webkit::setInterceptedScriptHandler, installed on first use of the class).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "uikit/View.h"
#include "webkit/ScriptInterception.h"

namespace brimvale::ads {

class DVAMRAIDInterceptor {
public:
  static constexpr const char* kDefaultBannerPath = "/vzs/static/native/mraid/v2/mraid_app_banner.js";
  static constexpr const char* kDefaultExpandedBannerPath = "/vzs/static/native/mraid/v2/mraid_app_expanded_banner.js";
  static constexpr const char* kDefaultInterstitialPath = "/vzs/static/native/mraid/v2/mraid_app_interstitial.js";
  // Bounds on fetching an implementation script.
  static constexpr std::chrono::milliseconds kScriptTimeout{15000};
  static constexpr std::size_t kScriptMaxBytes = 1 << 20;

  static void setBannerImplementationPath(std::optional<std::string> path);
  static void setInterstitialImplementationPath(std::optional<std::string> path);
  static void setExpandedBannerImplementationPath(std::optional<std::string> path);
  static std::optional<std::string> bannerImplementationPath();
  static std::optional<std::string> interstitialImplementationPath();
  static std::optional<std::string> expandedBannerImplementationPath();
  // The three defaults on the ad host (over https unless the host is configured otherwise).
  static void resetToDefaultPaths();
  // True when `url` is one of the three paths last set together.
  static bool urlIsAnImplementationPath(const std::string& url);

  // Serving the scripts is allowed until the settings say otherwise.
  static void allow();
  static void disallow();
  static bool isAllowed();
  static void enableCanInitWithRequest();
  static void disableCanInitWithRequest();
  static void resetCanInitWithRequestCounter();
  // How many loads hold the requests open now (never below 0).
  static long canInitWithRequestCounter();
  // Allowed, the counter not zero, and some ad URL stashed.
  static bool canInitWithRequestIsEnabled();

  // Not itself an implementation path, and its last path component is exactly "mraid.js".
  static bool shouldRedirectForMRAID(const std::string& url);
  // The request's page as a URL; nothing when there is none.
  static std::optional<std::string> refererURLFromRequest(const webkit::InterceptedScriptRequest& request);
  // The ad view whose page made the request: the view showing that page, else the view stashed
  // for the page's address; null when neither is known. Main thread.
  static std::shared_ptr<uikit::View> viewForRequest(const webkit::InterceptedScriptRequest& request);
  // Whether the request gets our script: enabled, a "mraid.js" request, from a page an ad view
  // shows.
  static bool canInitWithRequest(const webkit::InterceptedScriptRequest& request);
  // What the web view hands over: our script, or the original resource.
  static void handleRequest(const webkit::InterceptedScriptRequest& request,
                            std::shared_ptr<webkit::InterceptedScriptReply> reply);

  // One request: the script path chosen from the page's ad view.
  explicit DVAMRAIDInterceptor(const webkit::InterceptedScriptRequest& request);
  const std::optional<std::string>& mraidLocationToLoad() const { return mraidLocationToLoad_; }
  void setMraidLocationToLoad(std::optional<std::string> location) { mraidLocationToLoad_ = std::move(location); }
  // Fetches the chosen script (http or https only, bounded, and connecting only where the core
  // page's fetches may: DVACoreFetchConnectionRefusal) and answers with it when its type is
  // JavaScript; any failure (no path, another scheme, an address refused, an error status, a type
  // that is not JavaScript, a time-out, too large) fails the request, so the page sees the script's
  // load error. A refused address or type is logged, one line each time.
  void startLoading(std::shared_ptr<webkit::InterceptedScriptReply> reply) const;

private:
  std::optional<std::string> mraidLocationToLoad_;
  std::uint64_t guestPage_ = 0;  // of the ad whose page asked (HttpRequest::guestPage)
};

// MRAID orientation names to interface-orientation masks: "any" 30, "portrait" 6, "landscape"
// 24; anything else (or nothing) 0.
unsigned long DVAInterfaceOrientationMaskFromMRAIDOrientation(const std::optional<std::string>& orientation);
// Bit (1 << (orientation mod 32)) of the mask.
bool DVAOrientationMaskContainsOrientation(unsigned long mask, long orientation);

}  // namespace brimvale::ads
