#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "e2e/E2ETest.h"
#include "foundation/UserDefaults.h"
#include "server/HttpServer.h"
#include "support/Files.h"
#include "support/LoopbackHttpServer.h"

namespace brimvale::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

void seedDefaults(const AppHome& home, foundation::Dictionary values) {
  foundation::UserDefaults defaults(home.defaultsFile(kFixtureId));
  for (auto& [k, v] : values) defaults.set(k, v);
  ASSERT_TRUE(defaults.synchronize());
}

TEST(AppE2E, EveryScriptMessageReachesItsNativeAction) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  int port = freePortInRange();
  const std::string rateUrl = "http://127.0.0.1:9/rate-us";
  seedDefaults(home, {{"port", foundation::Value(port)},
                      {"online_params", foundation::Value(foundation::Dictionary{
                                            {"alert_url", foundation::Value(rateUrl)},
                                            {"rate", foundation::Value("false")}})}});

  AppProcess app(kBinary, home, {{"BRIMVALE_ALERT_CHOICE", "去好评"}});
  // Done once the page has said "loaded" twice and the rating alert's answer, which the app gives
  // on a later turn of its main loop, has opened its address.
  auto done = [&] {
    auto events = home.events();
    int loaded = 0;
    bool rated = false;
    for (const auto& e : events) {
      loaded += e["event"] == "message" && e["name"] == "loaded";
      rated = rated || (e["event"] == "open_url" && e["source"] == "rate");
    }
    return loaded == 2 && rated;
  };
  ASSERT_TRUE(waitFor(done)) << home.report();
  auto events = home.events();

  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/games/index.html";
  ASSERT_FALSE(events.empty());
  // The game's page is asked for first; the ads wait for it.
  json pageEvent = {{"event", "page"}, {"url", page}, {"port", port}};
  EXPECT_EQ(without(events, {"house_ad_host", "web_process", "media_decoders"})[0], pageEvent) << dump(events);
  EXPECT_TRUE(inOrder(events, {pageEvent, {{"event", "banner_load"}, {"ad_unit", "dv-unit-31415926/1618"}}})) << dump(events);

  auto message = [](const char* name, json body) {
    return json({{"event", "message"}, {"name", name}, {"body", body}});
  };
  // The banner event carries the page's new frame: 55 points down, the rest of the screen.
  json banner;
  for (const auto& e : events) {
    if (e["event"] == "banner") banner = e;
  }
  ASSERT_FALSE(banner.is_null()) << dump(events);
  EXPECT_EQ(banner["frame"]["x"], 0);
  EXPECT_EQ(banner["frame"]["y"], 55);
  EXPECT_GT(banner["frame"]["width"].get<double>(), 0);
  EXPECT_EQ(banner["frame"]["height"].get<double>() + 55, banner["root"]["height"].get<double>());
  EXPECT_EQ(banner["frame"]["width"], banner["root"]["width"]);

  std::vector<json> expected = {
      message("loaded", nullptr),
      banner,
      message("push", "round"),
      message("postScore", 1200),
      {{"event", "score"}, {"leaderboard", "com.vandoli.html5.Brimvale"}, {"value", 1200}},
      message("showRank", nullptr),
      {{"event", "alert"}, {"title", "警告"}, {"message", "未登录GameCenter"}, {"buttons", {"好"}}},
      message("moreGames", nullptr),
      {{"event", "open_url"}, {"source", "moreGames"}, {"url", "http://127.0.0.1:9/more-games"}, {"opened", false}},
      message("rate", {{"title", "Enjoying it?"}, {"message", "Rate us"}}),
      {{"event", "alert"}, {"title", "Enjoying it?"}, {"message", "Rate us"}, {"buttons", {"去好评", "送也不要"}}},
      message("removeAd", nullptr),
      {{"event", "open_url"}, {"source", "removeAd"}, {"url", rateUrl}, {"opened", false}},
      message("modal", "round_over"),
      message("loaded", nullptr),
  };
  // The rating button's answer may land before or after the next message; it is checked below. The
  // decoders' sandbox is found on a thread of its own as the first picture asks for a decoder: its
  // event comes whenever its trials end.
  auto actions = without(events, {"ad", "alert_choice", "banner_load", "interstitial_load", "navigation_finished", "page",
                                  "house_ad_host", "app_state", "web_process", "ad_web_context", "media_decoders"});
  std::vector<json> main;
  for (const auto& e : actions) {
    if (!(e["event"] == "open_url" && e["source"] == "rate")) main.push_back(e);
  }
  EXPECT_EQ(main, expected) << dump(events);

  // The "去好评" answer opens the rating address (the online parameter: no user default holds it).
  EXPECT_TRUE(inOrder(events, {expected[10],
                               {{"event", "alert_choice"}, {"title", "Enjoying it?"}, {"button", "去好评"}},
                               {{"event", "open_url"}, {"source", "rate"}, {"url", rateUrl}, {"opened", false}}}))
      << dump(events);
  // The not-signed-in alert waits for the user: no answer was traced for it.
  for (const auto& e : events) EXPECT_FALSE(e["event"] == "alert_choice" && e["title"] == "警告");
  // One banner and one interstitial, made at start with the built-in ad units; "modal" presented
  // nothing because the interstitial was never ready.
  EXPECT_EQ(without(events, {"ad", "message", "banner", "score", "alert", "alert_choice", "open_url",
                             "navigation_finished", "page", "house_ad_host", "app_state", "web_process", "ad_web_context", "media_decoders"}),
            (std::vector<json>{{{"event", "banner_load"}, {"ad_unit", "dv-unit-31415926/1618"}},
                               {{"event", "interstitial_load"}, {"ad_unit", "dv-unit-31415926/2718"}}}));
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

TEST(AppE2E, SignedInPlayerScoresReachTheLeaderboard) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  seedDefaults(home, {{"port", foundation::Value(freePortInRange())}});
  AppProcess app(kBinary, home, {{"BRIMVALE_GAME_SERVICES", ""}, {"BRIMVALE_PLAYER_NAME", "Fixture Player"}, {"BRIMVALE_ALERT_CHOICE", "送也不要"}});
  auto storedScore = [&]() -> std::optional<std::int64_t> {
    sqlite3* db = nullptr;
    std::optional<std::int64_t> value;
    auto file = home.data() / "brimvale" / "game-services.sqlite";
    if (fs::exists(file) && sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM scores WHERE leaderboard = 'com.vandoli.html5.Brimvale'",
                             -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        value = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
  };
  auto finished = [&] {
    int loaded = 0;
    for (const auto& e : home.events()) loaded += e["event"] == "message" && e["name"] == "loaded";
    return loaded == 2 && storedScore().has_value();
  };
  ASSERT_TRUE(waitFor(finished));
  auto events = home.events();
  EXPECT_TRUE(inOrder(events, {{{"event", "message"}, {"name", "postScore"}, {"body", 1200}},
                               {{"event", "score"}, {"leaderboard", "com.vandoli.html5.Brimvale"}, {"value", 1200}},
                               {{"event", "message"}, {"name", "showRank"}, {"body", nullptr}},
                               {{"event", "leaderboard"}, {"leaderboard", "com.vandoli.html5.Brimvale"}}}))
      << dump(events);
  for (const auto& e : events) EXPECT_NE(e.value("title", json()), "警告") << "a signed-in player gets no sign-in alert";
  EXPECT_EQ(storedScore(), 1200);
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

TEST(AppE2E, RatingAlertFollowsTheOnlineParameters) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  seedDefaults(home, {{"port", foundation::Value(freePortInRange())},
                      {"online_params", foundation::Value(foundation::Dictionary{
                                            {"rate", foundation::Value("true")},
                                            {"alert_delay", foundation::Value(std::int64_t{1})},
                                            {"alert_title", foundation::Value("Like it?")},
                                            {"alert_url", foundation::Value("javascript:alert(1)")}})}});
  AppProcess app(kBinary, home, {{"BRIMVALE_ALERT_CHOICE", "好"}});
  auto answered = [&] {
    for (const auto& e : home.events()) {
      if (e["event"] == "open_url_refused" && e["source"] == "rating") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(answered));
  auto events = home.events();
  EXPECT_TRUE(inOrder(events, {{{"event", "rating_scheduled"}, {"delay", 1}},
                               {{"event", "alert"}, {"title", "Like it?"}, {"message", nullptr}, {"buttons", {"好"}}},
                               {{"event", "alert_choice"}, {"title", "Like it?"}, {"button", "好"}},
                               {{"event", "open_url_refused"}, {"source", "rating"}, {"url", "javascript:alert(1)"}}}))
      << dump(events);
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

TEST(AppE2E, PortTakenShowsTheFailureAlertAndForgetsThePort) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  int port = freePortInRange();
  std::optional<PortHolder> taken;
  taken.emplace(port);
  seedDefaults(home, {{"port", foundation::Value(port)}});

  AppProcess app(kBinary, home, {{"BRIMVALE_ALERT_CHOICE", "好"}});
  auto status = app.wait(kWholeTest);
  taken.reset();
  auto events = home.events();
  ASSERT_TRUE(status.has_value()) << "the alert's button ends the app\n"
                                  << dump(events);
  EXPECT_EQ(*status, 1) << "a failed start ends with a failure status";

  ASSERT_GE(events.size(), 3u) << dump(events);
  auto first = without(events, {"house_ad_host", "media_decoders"});
  ASSERT_FALSE(first.empty()) << dump(events);
  EXPECT_EQ(first[0]["event"], "server_failed");
  EXPECT_EQ(first[0]["port"], port);
  EXPECT_TRUE(inOrder(events, {{{"event", "alert"}, {"title", "温馨提示"}, {"message", "端口被占用，请退出游戏重新启动"}, {"buttons", {"好"}}},
                               {{"event", "alert_choice"}, {"title", "温馨提示"}, {"button", "好"}}}))
      << dump(events);
  for (const auto& e : events) EXPECT_NE(e["event"], "page") << "no page is announced without a server";

  foundation::UserDefaults after(home.defaultsFile(kFixtureId));
  EXPECT_FALSE(after.object("port").has_value()) << "the next launch draws a new port";
}

// Whoever holds the game's port is not the game's server: the game's view (with the game's
// script messages) loads nothing from it, and the failure alert stays up.
TEST(AppE2E, TheGamesViewLoadsNothingWhenItsServerCannotStart) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  const int port = freePortInRange();
  std::atomic<int> asked{0};
  server::HttpServer holder;
  holder["^"] = [&](const server::HttpRequest&) {
    ++asked;
    return server::HttpResponse::OK(server::HttpResponseBody::HTML("<script>webkit.messageHandlers.loaded.postMessage(null)</script>"));
  };
  holder.startServer(static_cast<std::uint16_t>(port));
  seedDefaults(home, {{"port", foundation::Value(port)}});
  AppProcess app(kBinary, home, {{"BRIMVALE_AD_SERVER_URL", ""}});
  // The banner's ad comes through two more web pages, started after the game's page would have
  // been asked for: had the game's view loaded anything, the holder would have been asked by then.
  auto bannerDone = [&] {
    for (const auto& e : home.events())
      if (e["event"] == "ad" && e["format"] == "banner" && (e["what"] == "received" || e["what"] == "failed")) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(bannerDone)) << dump(home.events());
  auto events = home.events();
  EXPECT_EQ(asked.load(), 0) << dump(events);
  EXPECT_EQ(countLike(events, {{"event", "server_failed"}, {"port", port}}), 1) << dump(events);
  EXPECT_EQ(countLike(events, {{"event", "alert"}, {"title", "温馨提示"}}), 1) << dump(events);
  EXPECT_EQ(countLike(events, {{"event", "alert_choice"}}), 0) << "the alert waits for the player\n"
                                                               << dump(events);
  for (const char* kind : {"page", "navigation_finished", "load_failed", "message", "navigation_away"})
    EXPECT_EQ(countLike(events, {{"event", kind}}), 0) << kind << "\n"
                                                       << dump(events);
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
  app.stop();
  holder.stopServer();
  foundation::UserDefaults after(home.defaultsFile(kFixtureId));
  EXPECT_FALSE(after.object("port").has_value()) << "the next launch draws a new port";
}

// The ads wait for the game's page, but not for ever: a page that never finishes loading (an
// image whose server never answers) and never says it is loaded still gets its banner and
// interstitial.
TEST(AppE2E, TheAdsStartWhenTheGamePageNeverFinishesLoading) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  brimvale::testing::LoopbackHttpServer silent;
  silent.on("/never.png", {200, "image/png", "", 10min});
  AppHome home(kFixture);
  seedDefaults(home, {{"port", foundation::Value(freePortInRange())}});
  ASSERT_TRUE(brimvale::testing::writeFile(home.bundle() / "www" / "index.html",
                                           "<!DOCTYPE html><html><body><img src=\"" + silent.baseURL() +
                                               "/never.png\"></body></html>"));
  AppProcess app(kBinary, home, {{"BRIMVALE_ALERT_CHOICE", "送也不要"}});
  auto asked = [&] {
    for (const auto& r : silent.requests()) {
      if (r.path == "/never.png") return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return asked() && countLike(home.events(), {{"event", "interstitial_load"}}) == 1; }))
      << dump(home.events());
  auto events = home.events();
  EXPECT_EQ(countLike(events, {{"event", "banner_load"}}), 1) << dump(events);
  EXPECT_EQ(countLike(events, {{"event", "navigation_finished"}}), 0) << "the page is still loading\n"
                                                                      << dump(events);
  EXPECT_EQ(countLike(events, {{"event", "message"}}), 0) << dump(events);
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

// A desktop browser reloads a page whose web process died; the host does the same for its game.
// The game's "push" and "postScore" reach only their native actions: usage reporting records no
// game event for them.
TEST(AppE2E, TheGamePageIsReloadedWhenItsWebProcessDies) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  int port = freePortInRange();
  seedDefaults(home, {{"port", foundation::Value(port)}});
  // Nothing answers at the report address, so what the reporting client records stays on disk.
  AppProcess app(kBinary, home, {{"BRIMVALE_ALERT_CHOICE", "送也不要"}, {"BRIMVALE_REPORT_URL", "http://127.0.0.1:9"}});
  auto loadedMessages = [&] {
    int loaded = 0;
    for (const auto& e : home.events()) loaded += e["event"] == "message" && e["name"] == "loaded";
    return loaded;
  };
  ASSERT_TRUE(waitFor([&] { return loadedMessages() == 2; }));

  // The game's page has a web process of its own (the one the app traces); the ad pages share
  // another, which may still be starting, and is left alone.
  auto game = gameWebProcess(home.events());
  ASSERT_TRUE(game) << dump(home.events());
  ASSERT_EQ(::kill(*game, SIGKILL), 0);

  ASSERT_TRUE(waitFor([&] { return loadedMessages() == 4; }));
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/games/index.html";
  auto events = home.events();
  EXPECT_TRUE(inOrder(events, {{{"event", "message"}, {"name", "loaded"}, {"body", nullptr}},
                               {{"event", "web_process_terminated"}, {"reason", "crashed"}},
                               {{"event", "page_reload"}, {"url", page}, {"attempt", 1}},
                               {{"event", "navigation_finished"}, {"url", page}},
                               {{"event", "message"}, {"name", "postScore"}, {"body", 1200}},
                               {{"event", "message"}, {"name", "loaded"}, {"body", nullptr}}}))
      << dump(events);
  int reloads = 0;
  for (const auto& e : events) reloads += e["event"] == "page_reload";
  EXPECT_EQ(reloads, 1) << dump(events);
  std::ifstream console(home.console());
  std::string text((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("The game's web process ended: crashed"), std::string::npos) << text;
  EXPECT_TRUE(inOrder(events, {{{"event", "message"}, {"name", "postScore"}, {"body", 1200}},
                               {{"event", "score"}, {"leaderboard", "com.vandoli.html5.Brimvale"}, {"value", 1200}}}))
      << dump(events);

  // Ended as a desktop session ends it, the app saves its unsent records: the ended session, and
  // no game event (those would be in a "kve" section).
  auto hosts = processesNamed("brimvale", app.pid());
  ASSERT_EQ(hosts.size(), 1u);
  ::kill(hosts[0], SIGTERM);
  ASSERT_TRUE(app.wait(30s)) << "SIGTERM ends the app";
  auto saved = home.cache() / "brimvale" / kFixtureId / (std::string(".") + kFixtureId + "_beaconCache.plist");
  ASSERT_TRUE(fs::exists(saved));
  auto body = foundation::UserDefaults(saved).dictionary("body");
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->count("terminate")) << foundation::describe(foundation::Value(*body));
  EXPECT_FALSE(body->count("kve")) << foundation::describe(foundation::Value(*body));
}

// A page whose web process dies after every load is not reloaded for ever: three reloads within a
// minute, then the player sees a plain page saying the game could not be shown.
TEST(AppE2E, AGamePageThatKeepsLosingItsWebProcessIsGivenUp) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  int port = freePortInRange();
  seedDefaults(home, {{"port", foundation::Value(port)}});
  AppProcess app(kBinary, home, {{"BRIMVALE_ALERT_CHOICE", "送也不要"}, {"BRIMVALE_REPORT_URL", "http://127.0.0.1:9"}});
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/games/index.html";
  auto count = [&](const json& pattern) {
    int n = 0;
    for (const auto& e : home.events()) {
      bool match = true;
      for (const auto& [key, value] : pattern.items()) match = match && e.contains(key) && e[key] == value;
      n += match;
    }
    return n;
  };
  const json finished = {{"event", "navigation_finished"}, {"url", page}};
  const json abandoned = {{"event", "reload_abandoned"}, {"url", page}};
  const auto start = std::chrono::steady_clock::now();
  int seen = 0;
  // Every finished load of the game page loses its web process.
  for (int round = 0; round < 12 && count(abandoned) == 0; ++round) {
    ASSERT_TRUE(waitFor([&] { return count(finished) > seen || count(abandoned) > 0; }, 60s)) << dump(home.events());
    if (count(abandoned) > 0) break;
    seen = count(finished);
    auto game = gameWebProcess(home.events());
    ASSERT_TRUE(game) << dump(home.events());
    ::kill(*game, SIGKILL);
  }
  ASSERT_EQ(count(abandoned), 1) << dump(home.events());
  const int reloadsWhenAbandoned = count({{"event", "page_reload"}});
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
  // The error page is shown, and nothing reloads the game after it.
  ASSERT_TRUE(waitFor([&] { return count({{"event", "navigation_finished"}, {"url", "about:blank"}}) == 1; }, 30s))
      << dump(home.events());
  std::this_thread::sleep_for(2s);
  auto events = home.events();
  int reloads = count({{"event", "page_reload"}});
  EXPECT_TRUE(inOrder(events, {{{"event", "page_reload"}, {"url", page}, {"attempt", 1}},
                               {{"event", "page_reload"}, {"url", page}, {"attempt", 2}},
                               {{"event", "page_reload"}, {"url", page}, {"attempt", 3}},
                               {{"event", "reload_abandoned"}, {"url", page}, {"tries", 3}},
                               {{"event", "navigation_finished"}, {"url", "about:blank"}}}))
      << dump(events);
  // Three reloads a minute at most: exactly three when it all took less than a minute.
  if (minutes < 1)
    EXPECT_EQ(reloads, 3) << dump(events);
  else
    EXPECT_LE(reloads, 3 * static_cast<int>(std::ceil(minutes))) << dump(events);
  EXPECT_EQ(reloads, reloadsWhenAbandoned) << dump(events);
  // The page in the game's place is the host's own: the game did not leave its server for it.
  EXPECT_EQ(count({{"event", "navigation_away"}}), 0) << dump(events);
  std::ifstream console(home.console());
  std::string text((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Gave up reloading " + page), std::string::npos) << text;
  EXPECT_EQ(text.find("The game's view left "), std::string::npos) << text;
}

TEST(AppE2E, BundleWithoutAGamePageIsRefused) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  AppHome home(kFixture);
  fs::remove(home.bundle() / "www" / "index.html");
  AppProcess app(kBinary, home);
  auto status = app.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  std::ifstream console(home.console());
  std::string text((std::istreambuf_iterator<char>(console)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("no www/index.html in the bundle"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home.trace())) << "nothing started";
}

}  // namespace
}  // namespace brimvale::e2e
