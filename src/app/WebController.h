#pragma once
// The one screen: serves the bundle's www folder on the loopback address, shows
// "/games/index.html" in a full-screen web view, handles the page's script messages, and keeps
// the banner, the interstitial and the delayed rating alert. The game's page is asked for first:
// the banner and the interstitial are made and asked for their ads once the game's page has
// finished loading or said it is loaded, or after a short pause, whichever comes first.
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>

#include "ads/request/DVABannerView.h"
#include "ads/request/DVAInterstitial.h"
#include "app/GameCenter.h"
#include "app/ScriptMessageBridge.h"
#include "app/Trace.h"
#include "server/HttpServer.h"
#include "uikit/ViewController.h"
#include "webkit/WebView.h"

namespace brimvale::app {

class WebController : public uikit::ViewController,
                      public webkit::NavigationDelegate,
                      public ads::DVAInterstitialDelegate,
                      public GameCenterDelegate,
                      public BridgeHost,
                      public std::enable_shared_from_this<WebController> {
public:
  WebController(GameCenter& gameCenter, const Trace& trace);
  ~WebController() override;

  const std::filesystem::path& baseUrl() const { return baseUrl_; }
  webkit::WebView* webView() const { return webView_.get(); }
  ads::DVABannerView* bannerView() const { return bannerView_.get(); }
  ads::DVAInterstitial* interstitial() const { return interstitial_.get(); }

  void viewDidLoad() override;
  void didReceiveMemoryWarning() override;

  void initView();
  // Makes the banner and the interstitial and asks for their ads; only the first call acts.
  void startAds();
  void createAndLoadInterstitial();
  void showOnlineConfigAlert();

  // BridgeHost
  void showModal() override;
  void loaded() override;
  void presentAlert(AlertRequest alert) override;
  bool openURL(const std::string& url) override;
  std::optional<std::string> onlineParam(const std::string& key) override;
  std::optional<std::string> userDefaultString(const std::string& key) override;
  std::string gamesPortalUrl() override;

  // NavigationDelegate
  void didCommitNavigation(webkit::WebView& webView) override;
  void didFinishNavigation(webkit::WebView& webView) override;
  void didFailNavigation(webkit::WebView& webView, const webkit::NavigationError& error) override;
  void webContentProcessDidTerminate(webkit::WebView& webView,
                                     webkit::WebProcessTermination reason) override;
  void webContentProcessDidStart(webkit::WebView& webView, int pid) override;
  // DVAInterstitialDelegate
  void interstitialDidDismissScreen(ads::DVAInterstitial& interstitial) override;
  // GameCenterDelegate
  void GCKAuthentified(bool authenticated) override;

private:
  void showStartFailureAlert();
  // Loads the game page again after a pause, as a browser would after a failed load or a lost
  // web process; after a few reloads within a minute (finished loads or not) it gives up and
  // shows a plain page saying the game could not be shown.
  void reloadGamePage();

  GameCenter& gameCenter_;
  const Trace& trace_;
  ScriptMessageBridge bridge_;
  std::filesystem::path baseUrl_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<webkit::WebView> webView_;
  std::shared_ptr<ads::DVABannerView> bannerView_;
  std::shared_ptr<ads::DVAInterstitial> interstitial_;
  std::string pageAddress_;
  std::deque<std::chrono::steady_clock::time_point> reloadTimes_;  // within the last minute
  bool reloadPending_ = false;
  bool reloadAbandoned_ = false;
  bool showingUnavailablePage_ = false;  // the host's own page took the game's place
  bool adsStarted_ = false;
};

}  // namespace brimvale::app
