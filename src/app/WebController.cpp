#include "app/WebController.h"

#include "analytics/BKOnlineConfig.h"
#include "app/BannerLayout.h"
#include "app/HostRules.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "server/HttpHandlers.h"
#include "uikit/Application.h"
#include "webkit/AdWebContext.h"

namespace brimvale::app {

namespace {

nlohmann::ordered_json frameJson(const uikit::Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

nlohmann::ordered_json optionalJson(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Reloads of the game page within a window before the host gives up, and the pause before each.
// A finished load does not start the count again: a page whose web process dies after every
// load would otherwise be reloaded, with a new web process each time, for ever.
constexpr int kPageReloadTries = 3;
constexpr std::chrono::seconds kPageReloadWindow{60};
constexpr std::chrono::seconds kPageReloadPause{1};

// The longest the ads wait for the game's page before they start anyway (a page that is slow,
// fails, or never says it is loaded).
constexpr std::chrono::milliseconds kAdStartWait{2000};

// What the player sees instead of a game page that keeps failing.
constexpr const char* kGameUnavailablePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Game unavailable</title></head>"
    "<body style=\"font-family: sans-serif; text-align: center; padding-top: 20%\">"
    "<p>The game could not be shown.</p></body></html>";

// Where a page given as HTML without a base address is shown.
constexpr const char* kUnavailablePageUrl = "about:blank";

// The game view's scrolling, as close as a desktop web view gets to a scroll view without
// scroll indicators that does not bounce at its edges. The page cannot override it.
constexpr const char* kGameViewStyle =
    "::-webkit-scrollbar { display: none !important; }\n"
    "html, body { overscroll-behavior: none !important; }\n";

ads::DVARequest simulatorRequest() {
  ads::DVARequest request;
  request.setTestDevices({ads::kDVASimulatorID});
  return request;
}

}  // namespace

WebController::WebController(GameCenter& gameCenter, const Trace& trace)
    : gameCenter_(gameCenter),
      trace_(trace),
      bridge_(*this, gameCenter, trace),
      baseUrl_(foundation::Bundle::main().resourcePath("www")) {}

WebController::~WebController() {
  if (webView_) webView_->setNavigationDelegate(nullptr);
  if (server_) server_->stopServer();
}

void WebController::viewDidLoad() {
  gameCenter_.sharedInstance(weak_from_this());
  gameCenter_.setDebugMode(true);

  auto& defaults = foundation::UserDefaults::standard();
  std::uint16_t port = choosePort(defaults);

  server_ = std::make_unique<server::HttpServer>();
  // The game's files take no request body: one sent is refused unread.
  server_->addRoute(kGamesRoute, server::HttpHandlers::fileServer(baseUrl_.string()),
                    server::RequestBody::Refused);
  bool started = true;
  try {
    server_->startServer(port);
  } catch (const std::exception& error) {
    started = false;
    defaults.remove(kPortKey);
    defaults.synchronize();
    trace_.record({{"event", "server_failed"}, {"port", port}, {"error", error.what()}});
    showStartFailureAlert();
  }

  initView();

  if (started) {
    pageAddress_ = pageAddress(port);
    foundation::log::line(pageAddress_);
    trace_.record({{"event", "page"}, {"url", pageAddress_}, {"port", port}});
    webView_->loadRequest(pageAddress_);
  } else {
    // Whoever holds the port is not our server: the game's view, with the game's script
    // messages, loads nothing from it.
    foundation::log::error("brimvale: the game's page is not loaded: its server did not start on port " +
                           std::to_string(port));
  }
  // The ad views, their web process and the core page would compete with the game's page for
  // the first second: they wait until it is up.
  dispatch::main().after(kAdStartWait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startAds();
  });

  auto delay = ratingAlertDelay(onlineParam("alert_delay"));
  if (ratingAlertEnabled(onlineParam("rate"))) {
    trace_.record({{"event", "rating_scheduled"}, {"delay", delay.count()}});
    dispatch::main().after(delay, [self = shared_from_this()] { self->showOnlineConfigAlert(); });
  }
}

void WebController::initView() {
  webkit::WebViewConfiguration configuration;
  for (const auto& name : ScriptMessageBridge::handlerNames()) {
    configuration.userContentController->addScriptMessageHandler(
        [this](const webkit::ScriptMessage& message) { bridge_.didReceiveScriptMessage(message); },
        name);
  }
  // The game view hides its scroll bars and does not bounce (the style sheet). A content width of 0 and no automatic insets have none: the page's
  // layout sets the scrollable size, and a desktop window has no bars to inset the page from.
  configuration.userContentController->addUserStyleSheet(kGameViewStyle);
  uikit::Rect bounds = view().frame();
  webView_ = std::make_unique<webkit::WebView>(uikit::Rect{0, 0, bounds.width, bounds.height},
                                               std::move(configuration));
  view().addSubview(*webView_);
  webView_->setNavigationDelegate(this);
}

void WebController::startAds() {
  if (adsStarted_) return;
  adsStarted_ = true;
  // Whether ad pages can be sandboxed is found out off the main thread once the game's page is up:
  // run while the page loads, the trial slowed it. The first ad page's web context waits for the
  // answer (15 to 20 ms).
  webkit::startSandboxProbe();
  bannerView_ = ads::DVABannerView::initWithAdSize(ads::kDVAAdSizeAdaptiveStripPortrait);
  std::string bannerUnit = onlineParam("banner_id").value_or("");
  bannerView_->setAdUnitID(bannerUnit.empty() ? std::string(kDefaultBannerUnit) : bannerUnit);
  bannerView_->setRootViewController(weak_from_this());
  bannerView_->loadRequest(simulatorRequest());
  trace_.record({{"event", "banner_load"}, {"ad_unit", bannerView_->adUnitID()}});
  createAndLoadInterstitial();
}

void WebController::createAndLoadInterstitial() {
  std::string unit = valueOr(onlineParam("interstitial_id"), kDefaultInterstitialUnit);
  interstitial_ = ads::DVAInterstitial::initWithAdUnitID(unit);
  interstitial_->setDelegate(weak_from_this());
  interstitial_->loadRequest(simulatorRequest());
  trace_.record({{"event", "interstitial_load"}, {"ad_unit", unit}});
}

void WebController::interstitialDidDismissScreen(ads::DVAInterstitial&) {
  createAndLoadInterstitial();
}

void WebController::showModal() {
  foundation::log::line("showModal");
  if (interstitial_ && interstitial_->isReady()) {
    interstitial_->presentFromRootViewController(*this);
    trace_.record({{"event", "interstitial_present"}, {"ad_unit", interstitial_->adUnitID()}});
  }
}

void WebController::loaded() {
  startAds();
  if (placeBanner(view(), *webView_, *bannerView_)) {
    trace_.record({{"event", "banner"},
                   {"frame", frameJson(webView_->frame())},
                   {"banner", frameJson(bannerView_->frame())},
                   {"root", frameJson(view().frame())}});
  }
}

void WebController::didReceiveMemoryWarning() {
  uikit::ViewController::didReceiveMemoryWarning();
  foundation::log::line("didReceiveMemoryWarning");
  if (!webView_) return;
  if (bannerView_) removeBanner(view(), *webView_, *bannerView_);
  trace_.record({{"event", "memory_warning"}, {"frame", frameJson(webView_->frame())}});
}

void WebController::didCommitNavigation(webkit::WebView& webView) {
  // The game never leaves its own server: any other main-frame document is a fault to see.
  std::string url = webView.url();
  if (sameOrigin(url, pageAddress_)) return;
  // The page saying the game could not be shown is the host's own.
  if (showingUnavailablePage_ && url == kUnavailablePageUrl) return;
  foundation::log::error("The game's view left " + pageAddress_ + " for " + url);
  trace_.record({{"event", "navigation_away"}, {"url", url}, {"game", pageAddress_}});
}

void WebController::didFinishNavigation(webkit::WebView& webView) {
  foundation::log::line("Finished navigating to url");
  trace_.record({{"event", "navigation_finished"}, {"url", webView.url()}});
  startAds();
}

void WebController::didFailNavigation(webkit::WebView&, const webkit::NavigationError& error) {
  foundation::log::error("Failed to load " + error.url + ": " + error.message);
  trace_.record({{"event", "load_failed"}, {"url", error.url}, {"error", error.message}});
  // A load stopped for another one is not a failure, and only the game page is the host's to
  // reload.
  if (!error.cancelled && error.url == pageAddress_) reloadGamePage();
}

void WebController::webContentProcessDidTerminate(webkit::WebView&,
                                                  webkit::WebProcessTermination reason) {
  foundation::log::error(std::string("The game's web process ended: ") + webkit::describe(reason));
  trace_.record({{"event", "web_process_terminated"}, {"reason", webkit::describe(reason)}});
  reloadGamePage();
}

void WebController::webContentProcessDidStart(webkit::WebView&, int pid) {
  // Which of the app's web processes is the game's: the ad pages share another one.
  trace_.record({{"event", "web_process"}, {"pid", pid}});
}

void WebController::reloadGamePage() {
  if (reloadPending_ || reloadAbandoned_ || pageAddress_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!reloadTimes_.empty() && now - reloadTimes_.front() >= kPageReloadWindow) reloadTimes_.pop_front();
  if (reloadTimes_.size() >= static_cast<std::size_t>(kPageReloadTries)) {
    reloadAbandoned_ = true;
    foundation::log::error("Gave up reloading " + pageAddress_ + " after " + std::to_string(reloadTimes_.size()) +
                           " reloads within a minute");
    trace_.record({{"event", "reload_abandoned"}, {"url", pageAddress_}, {"tries", reloadTimes_.size()}});
    showingUnavailablePage_ = true;
    webView_->loadHTMLString(kGameUnavailablePage);
    return;
  }
  reloadPending_ = true;
  reloadTimes_.push_back(now);
  int attempt = static_cast<int>(reloadTimes_.size());
  dispatch::main().after(kPageReloadPause, [weak = weak_from_this(), attempt] {
    auto self = weak.lock();
    if (!self) return;
    self->reloadPending_ = false;
    self->trace_.record({{"event", "page_reload"}, {"url", self->pageAddress_}, {"attempt", attempt}});
    self->webView_->loadRequest(self->pageAddress_);
  });
}

void WebController::GCKAuthentified(bool) {}

void WebController::showOnlineConfigAlert() {
  AlertRequest alert{onlineParam("alert_title"), onlineParam("alert_message"), {}};
  alert.buttons.push_back({"好", uikit::AlertActionStyle::Default, [this] {
                             bridge_.openExternalUrl(onlineParam(kAlertUrlKey), "rating");
                           }});
  presentAlert(std::move(alert));
}

void WebController::showStartFailureAlert() {
  // The server is gone for this run; the button ends the process, which failed to start.
  presentAlert({"温馨提示",
                "端口被占用，请退出游戏重新启动",
                {{"好", uikit::AlertActionStyle::Default,
                  [] { uikit::Application::shared().terminate(1); }}}});
}

void WebController::presentAlert(AlertRequest request) {
  auto alert = uikit::AlertController::alertControllerWithTitle(request.title, request.message);
  nlohmann::ordered_json buttons = nlohmann::ordered_json::array();
  for (auto& button : request.buttons) {
    buttons.push_back(button.title);
    auto handler = std::move(button.handler);
    alert->addAction({button.title, button.style,
                      [handler](const uikit::AlertAction&) {
                        if (handler) handler();
                      }});
  }
  alert->setAnswerObserver([this](const uikit::AlertController& answered, std::size_t index) {
    trace_.record({{"event", "alert_choice"},
                   {"title", optionalJson(answered.title())},
                   {"button", answered.actions()[index].title}});
  });
  trace_.record({{"event", "alert"},
                 {"title", optionalJson(request.title)},
                 {"message", optionalJson(request.message)},
                 {"buttons", buttons}});
  uikit::ViewController::presentAlert(alert);
  if (const auto& choice = trace_.alertChoice()) {
    // Headless runs answer on the next turn of the loop, once the dialog is up.
    dispatch::main().async([alert, choice = *choice] { alert->tapButtonTitled(choice); });
  }
}

bool WebController::openURL(const std::string& url) {
  return uikit::Application::shared().openURL(url);
}

std::optional<std::string> WebController::onlineParam(const std::string& key) {
  return analytics::BKOnlineConfig::paramForKey(key);
}

std::optional<std::string> WebController::userDefaultString(const std::string& key) {
  return foundation::UserDefaults::standard().string(key);
}

std::string WebController::gamesPortalUrl() { return configuredGamesPortalUrl(); }

}  // namespace brimvale::app
