#pragma once
// The house-ad host: what the app starts when no ad-serving host is configured. A second
// HttpServer on 127.0.0.1 (a port the system chooses) that serves our core page and the game
// bundle's house ads, so the ad client has a whole ad host to talk to without any outside service.
//
// Paths (all GET unless noted):
//   /vzs/static/...             files of the page folder's vzs/static/, the core page among them;
//                               .../native/mraid/v2/mraid_app_KIND.js (banner, interstitial,
//                               expanded_banner) is mraid_app.js made for that kind
//   /vzs/constants?js=V         the ad client's settings: a JSON object of strings
//   POST /vzs/decide?call=F     body: the JSON request parameters the core page got in F
//                               (VAZA_getAd or VAZA_getAdapterLessMediationAd); answer, JSON:
//                                 {"answer":"url","url":U[,"errors":E][,"parameters":{...}]}
//                                 {"answer":"ad","ad":{ad dictionary}[,"is_mediation":B]}
//                                 {"answer":"invalid"[,"errors":E]}
//                                 {"answer":"none"}      (the page sends nothing)
//                                 {"answer":"reload"}    (the page asks to be reloaded)
//                                 {"answer":"fetch","url":U[,"ad":{...}]}  (the app fetches U
//                                   for the page; its body becomes the ad's HTML)
//                               this host always answers "url": its creative endpoint with the
//                               request's format, sizes and ad unit
//   /vzs/creative?format=banner|interstitial&sz=WxH|WxH&w=W&h=H&slot=S
//   /vzs/creative?format=native&templates=1,2&slot=S
//                               a fitting house creative (200, HTML, with its "x-vaza-" headers;
//                               a native one is its JSON response, marked "x-vaza-ad-format:
//                               native"), or 204 with no body when none fits (the client's "no
//                               fill")
//   /vzs/house/FILE             files of the bundle's ads/ folder (a creative's images)
//   /vzs/track/..., /vzs/ping, /ltr, /s/reportAd, /vazad/...
//                               impressions, clicks, pings, latency, bad-ad, crash and conversion
//                               reports: acknowledged with 204
// Anything else: 404. Only the decide calls and the report paths take a request body; a body
// sent anywhere else is refused unread (413).
//
// House ads live in the bundle's ads/ folder, listed by ads/manifest.json:
//   {"creatives": [{"id": "...", "format": "banner" | "interstitial", "width": 320, "height": 50,
//                   "file": "banner.html", "headers": {"x-vaza-refresh-rate": "30", ...}},
//                  {"id": "...", "format": "native", "template": 1, "file": "content.json"}]}
// In header values and creative files, "{{host}}" stands for this host's base URL and
// "{{portal}}" for the games portal.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "server/HttpServer.h"

namespace brimvale::adhost {

inline constexpr std::string_view kCorePagePath = "/vzs/static/core/vaza-core-v12.html";

struct HouseCreative {
  std::string id;
  std::string format;  // "banner", "interstitial" or "native"
  int width = 0;       // banner and interstitial only
  int height = 0;
  int nativeTemplate = 0;                                    // native only: 1 content, 2 app install, 3 custom template
  std::string file;                                          // below the ads folder
  std::vector<std::pair<std::string, std::string>> headers;  // "x-vaza-..." only
};

// The creatives of a bundle's ads/ folder. A folder or manifest that is missing gives none; an
// unreadable manifest or an unusable entry is described in `problems` and left out.
struct HouseAds {
  std::vector<HouseCreative> creatives;
  std::vector<std::string> problems;
  static HouseAds load(const std::filesystem::path& adsFolder);
};

// What a creative request asks for (the query of /vzs/creative).
struct CreativeQuery {
  std::string format = "banner";
  std::vector<std::pair<int, int>> sizes;  // "sz": any of these exactly
  int width = 0;                           // the ad's frame, when no sizes: the creative fits in it
  int height = 0;
  std::string slot;
  std::vector<int> templates;  // "templates" of a native request: any of these
};

// The creatives of `ads` that fit `query`, in manifest order. Without sizes and without a frame
// (an ad not laid out yet) every creative of the format fits.
std::vector<const HouseCreative*> fittingCreatives(const std::vector<HouseCreative>& ads,
                                                   const CreativeQuery& query);

class HouseAdHost {
public:
  struct Options {
    std::filesystem::path pageFolder;  // holds vzs/static/core/vaza-core-v12.html
    std::filesystem::path adsFolder;   // the bundle's ads/ (may be missing)
    std::string portalURL;             // what "{{portal}}" stands for
  };

  // The most of a body the acknowledging routes (reports, pings, tracking) read: they keep
  // nothing of it, so a longer one is refused unread (413).
  static constexpr std::size_t kMaxAcknowledgedBodyBytes = 4096;

  explicit HouseAdHost(Options options);
  ~HouseAdHost();  // stops the server
  HouseAdHost(const HouseAdHost&) = delete;
  HouseAdHost& operator=(const HouseAdHost&) = delete;

  // Listens on 127.0.0.1 on a port the system chooses. Throws the server's SocketError.
  void start();
  void stop();
  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" while running.
  std::string baseURL() const;

  const HouseAds& houseAds() const { return ads_; }

  // The adhost/ folder installed beside the executable, else the source tree's (the program
  // runs from a build folder inside it).
  static std::filesystem::path defaultPageFolder();

  // This host's own answers, also for hooks that change only some of them.
  foundation::Value decide(const foundation::Value& parameters) const;
  foundation::Dictionary constants() const;

  // For test hosts: sees every request first (on the server's threads) with its decoded path;
  // an answer replaces the host's own. Set before the first start(); every path of a host with a
  // hook takes request bodies, of any size up to the server's bound.
  using RequestHook = std::function<std::optional<server::HttpResponse>(
      const server::HttpRequest& request, const std::string& path)>;
  void setRequestHook(RequestHook hook) { hook_ = std::move(hook); }

private:
  void addRoutes();
  server::HttpHandler wrap(server::HttpHandler handler);
  server::HttpResponse creative(const server::HttpRequest& request);
  server::HttpResponse decideResponse(const server::HttpRequest& request) const;
  std::string substitute(std::string text, bool html) const;

  Options options_;
  HouseAds ads_;
  RequestHook hook_;
  server::HttpServer server_;
  bool routesAdded_ = false;
  std::atomic<std::size_t> rotation_{0};
};

}  // namespace brimvale::adhost
