// The creative's native video: the "video" message's actions on the ad view and its player, and
// the "onVideoEvent" texts the creative receives, with a scripted platform player.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ads/render/DVAAdView.h"
#include "ads/render/DVAAdViewDelegate.h"
#include "ads/render/DVAVideoPlayer.h"
#include "ads/render/DVAScreenSaverBudget.h"
#include "ads/render/DVAVideoScreenSaverHold.h"
#include "ads/render/DVAVideoPlayerVMSGHandler.h"
#include "dispatch/Dispatch.h"
#include "uikit/Application.h"
#include "uikit/Window.h"
#include "support/webkit/FakeAdWebView.h"
#include "MainLoop.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using avfoundation::PlayerStatus;
using brimvale::testing::FakeAdWebView;
using testing::turnMainLoop;

// A platform player whose facts the test sets and whose changes the test announces.
class FakeMediaPlayer : public avfoundation::MediaPlayer {
public:
  explicit FakeMediaPlayer(std::string url) {
    urls.push_back(std::move(url));
    ++living;
  }
  ~FakeMediaPlayer() override { --living; }
  // How many exist now.
  static inline int living = 0;

  // ---- what the code under test did ----
  std::vector<std::string> urls;  // the first item's and every replacement's
  int plays = 0, pauses = 0;
  std::vector<std::chrono::nanoseconds> seeks;
  std::optional<float> volume;
  std::optional<bool> mutedFlag;
  // Every mix set; nothing for a removal.
  std::vector<std::optional<std::vector<avfoundation::AudioMixInputParameters>>> mixes;

  // ---- the facts ----
  PlayerStatus status_ = PlayerStatus::Unknown;
  double rate_ = 0;
  std::optional<double> duration_;
  bool likely = false, full = false;
  std::vector<uikit::Size> sizes{{160, 120}};
  std::vector<int> audio{1, 2};
  bool hasVolume = true, hasMute = true;

  // ---- the platform's side ----
  void setStatus(PlayerStatus s) {
    status_ = s;
    for (auto* o : observers) o->playerStatusDidChange(s);
  }
  void setRate(double r) {
    rate_ = r;
    for (auto* o : observers) o->playerRateDidChange(r);
  }
  void becomeReady(double seconds = 12.5) {
    duration_ = seconds;
    likely = true;
    for (auto* o : observers) o->playerItemDidChange();
  }
  void reachEnd() {
    for (auto* o : observers) o->playerItemDidPlayToEnd();
  }
  void tick(double seconds) {
    for (auto& [token, block] : timeObservers) block(seconds);
  }

  void replaceCurrentItemWithURL(const std::string& url) override { urls.push_back(url); }
  void replaceCurrentItemWithFile(const std::filesystem::path& file) override { urls.push_back("file " + file.string()); }
  bool hasCurrentItem() const override { return !urls.back().empty(); }
  PlayerStatus status() const override { return status_; }
  double rate() const override { return rate_; }
  void play() override { ++plays; }
  void pause() override { ++pauses; }
  double currentTime() const override { return 0; }
  void seekToTime(std::chrono::nanoseconds time) override { seeks.push_back(time); }
  std::optional<double> duration() const override { return duration_; }
  bool playbackLikelyToKeepUp() const override { return likely; }
  bool playbackBufferFull() const override { return full; }
  std::vector<uikit::Size> videoTrackNaturalSizes() const override { return sizes; }
  std::vector<int> audioTrackIDs() const override { return audio; }
  bool acceptsVolume() const override { return hasVolume; }
  bool acceptsMute() const override { return hasMute; }
  void setVolume(float v) override { volume = v; }
  void setMuted(bool m) override { mutedFlag = m; }
  void setAudioMix(std::optional<std::vector<avfoundation::AudioMixInputParameters>> mix) override {
    mixes.push_back(std::move(mix));
  }
  TimeObserverToken addPeriodicTimeObserver(std::chrono::milliseconds interval,
                                            std::function<void(double)> block) override {
    intervals.push_back(interval);
    timeObservers[++lastToken] = std::move(block);
    return lastToken;
  }
  void removeTimeObserver(TimeObserverToken token) override { timeObservers.erase(token); }
  void addObserver(avfoundation::MediaPlayerObserver* o) override { observers.push_back(o); }
  void removeObserver(avfoundation::MediaPlayerObserver* o) override { std::erase(observers, o); }
  std::unique_ptr<avfoundation::PlayerLayer> makePlayerLayer() override {
    ++layersMade;
    return std::make_unique<avfoundation::PlayerLayer>();
  }

  std::vector<avfoundation::MediaPlayerObserver*> observers;
  std::map<TimeObserverToken, std::function<void(double)>> timeObservers;
  std::vector<std::chrono::milliseconds> intervals;
  TimeObserverToken lastToken = 0;
  int layersMade = 0;
};

class VideoPlayerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  void SetUp() override {
    DVAScreenSaverBudget::shared().resetForTesting();
    DVAVideoPlayer::setMediaPlayerFactory([this](const std::string& url) {
      auto player = std::make_unique<FakeMediaPlayer>(url);
      players_.push_back(player.get());
      return player;
    });
    view_ = DVAAdView::initWithFrame({0, 0, 320, 250}, FakeAdWebView::factory(&made_));
    web_ = made_.at(0);
  }
  void TearDown() override {
    view_.reset();
    DVAVideoPlayer::setMediaPlayerFactory({});
    turnMainLoop(30ms);
  }

  // One "video" message, as the dispatcher hands it over.
  void video(DVAVMSGHandler::Parameters parameters) {
    handler_.handleNotification(*DVANotification::initWithNameParameters("video", std::move(parameters)), view_.get());
  }
  FakeMediaPlayer& player() { return *players_.at(0); }
  // The events that reached the page since the last call.
  std::vector<std::string> events() {
    turnMainLoop(30ms);
    std::vector<std::string> out(web_->scripts.begin() + long(seen_), web_->scripts.end());
    seen_ = web_->scripts.size();
    return out;
  }
  static std::string event(const std::string& json) { return "VAZA_ReceiveMessage('onVideoEvent', " + json + ");"; }

  DVAVideoPlayerVMSGHandler handler_;
  std::vector<FakeMediaPlayer*> players_;
  std::vector<FakeAdWebView*> made_;
  FakeAdWebView* web_ = nullptr;
  std::unique_ptr<DVAAdView> view_;
  std::size_t seen_ = 0;
};

TEST_F(VideoPlayerTest, EveryAdViewDelegateHasTheVideoHandler) {
  DVAAdViewDelegate delegate;
  int found = 0;
  for (const auto& h : delegate.vmsgHandlers()) found += dynamic_cast<DVAVideoPlayerVMSGHandler*>(h.get()) != nullptr;
  EXPECT_EQ(found, 1);
  for (const char* action : {"new", "position", "src", "load", "play", "pause", "volume", "muted", "currentTime",
                             "hide", "show", "rotation"}) {
    EXPECT_TRUE(DVAVideoPlayerVMSGHandler::subActionBlockDictionary().contains(action)) << action;
  }
}

// "new" makes the player without a platform player; "src" makes that, and its view goes under
// the web view at the creative's frame on the next layout.
TEST_F(VideoPlayerTest, NewThenSourcePlacesTheVideoUnderThePage) {
  video({{"action", "new"}, {"x", "10"}, {"y", "20"}, {"w", "300"}, {"h", "150"}});
  ASSERT_NE(view_->videoPlayer(), nullptr);
  EXPECT_TRUE(players_.empty());
  EXPECT_EQ(view_->videoPlayerLayer(), nullptr);
  EXPECT_EQ(view_->cachedVideoPlayerFrame(), (uikit::Rect{10, 20, 300, 150}));

  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  ASSERT_EQ(players_.size(), 1u);
  EXPECT_EQ(player().urls, std::vector<std::string>{"http://127.0.0.1:9/clip.webm"});
  ASSERT_NE(view_->videoPlayerLayer(), nullptr);
  // Its container comes before the web view among the ad view's subviews: drawn under it.
  uikit::View* container = view_->videoPlayerLayer()->superview();
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(view_->subviews(), (std::vector<uikit::View*>{container, web_}));
  turnMainLoop(30ms);
  EXPECT_EQ(view_->videoPlayerLayer()->frame(), (uikit::Rect{10, 20, 300, 150}));
  EXPECT_EQ(player().intervals, std::vector<std::chrono::milliseconds>{250ms});

  // A second source replaces the item: same platform player, same view.
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/other.webm"}});
  EXPECT_EQ(players_.size(), 1u);
  EXPECT_EQ(player().urls.back(), "http://127.0.0.1:9/other.webm");
  EXPECT_EQ(player().layersMade, 1);
}

TEST_F(VideoPlayerTest, PositionRotationAndVisibility) {
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  auto* layer = view_->videoPlayerLayer();
  ASSERT_NE(layer, nullptr);
  struct Case {
    DVAVMSGHandler::Parameters position;
    uikit::Rect frame;
  } cases[] = {
      {{{"x", "10"}, {"y", "20"}, {"w", "300"}, {"h", "150"}}, {10, 20, 300, 150}},
      {{{"x", "10"}, {"y", "20"}, {"h", "150"}}, {0, 0, 320, 250}},  // "w" missing: the whole view
      {{{"x", "1.5"}, {"y", "-4"}, {"w", "abc"}, {"h", "40"}}, {1.5, -4, 0, 40}},
      {{}, {0, 0, 320, 250}},
  };
  for (const auto& c : cases) {
    auto parameters = c.position;
    parameters["action"] = "position";
    video(parameters);
    turnMainLoop(30ms);
    EXPECT_EQ(layer->frame(), c.frame) << c.frame.x << "," << c.frame.y << "," << c.frame.width;
  }

  video({{"action", "rotation"}, {"degrees", "90"}});
  EXPECT_DOUBLE_EQ(layer->rotation(), std::numbers::pi / 2);
  video({{"action", "rotation"}, {"degrees", "-45"}});
  EXPECT_DOUBLE_EQ(layer->rotation(), -std::numbers::pi / 4);
  video({{"action", "rotation"}});  // no degrees: upright
  EXPECT_EQ(layer->rotation(), 0);

  video({{"action", "hide"}});
  EXPECT_TRUE(layer->isHidden());
  video({{"action", "show"}});
  EXPECT_FALSE(layer->isHidden());
}

TEST_F(VideoPlayerTest, ActionsWithoutAPlayerAndUnknownActionsDoNothing) {
  for (const char* action : {"load", "play", "pause", "volume", "muted", "currentTime", "hide", "show", "rotation",
                             "fly", ""}) {
    video({{"action", action}, {"volume", "0.5"}, {"muted", "1"}, {"time", "3"}, {"degrees", "90"}});
  }
  video({{"x", "1"}});  // no action at all
  EXPECT_EQ(view_->videoPlayer(), nullptr);
  EXPECT_TRUE(players_.empty());
  EXPECT_TRUE(events().empty());

  // A player without a source yet still has nothing to play.
  video({{"action", "new"}});
  video({{"action", "play"}});
  video({{"action", "src"}});  // no "src": still nothing to play
  EXPECT_TRUE(players_.empty());
  EXPECT_EQ(view_->videoPlayerLayer(), nullptr);
}

TEST_F(VideoPlayerTest, PlaybackControlsReachThePlatformPlayer) {
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  video({{"action", "load"}});
  video({{"action", "play"}});
  video({{"action", "pause"}});
  video({{"action", "currentTime"}, {"time", "2.5"}});
  video({{"action", "currentTime"}});
  video({{"action", "volume"}, {"volume", "0.5"}});
  video({{"action", "volume"}});  // ignored
  video({{"action", "muted"}, {"muted", "1"}});
  EXPECT_EQ(player().plays, 1);
  EXPECT_EQ(player().pauses, 1);
  EXPECT_EQ(player().seeks, (std::vector<std::chrono::nanoseconds>{2500000000ns, 0ns}));
  EXPECT_EQ(player().volume, 0.5f);
  EXPECT_EQ(player().mutedFlag, true);
  EXPECT_TRUE(player().mixes.empty());
  EXPECT_EQ(view_->videoPlayer()->volume(), 0.5f);
  EXPECT_TRUE(view_->videoPlayer()->muted());
}

// A player without its own volume or mute is silenced through the item's audio mix.
TEST_F(VideoPlayerTest, VolumeAndMuteThroughTheAudioMix) {
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  player().hasVolume = false;
  player().hasMute = false;
  using Mix = std::vector<avfoundation::AudioMixInputParameters>;
  auto volumes = [](const std::optional<Mix>& mix) {
    std::vector<std::pair<int, float>> out;
    if (mix)
      for (const auto& p : *mix) out.emplace_back(p.trackID, p.volume);
    return out;
  };
  video({{"action", "volume"}, {"volume", "0.5"}});
  ASSERT_EQ(player().mixes.size(), 1u);
  EXPECT_EQ(volumes(player().mixes[0]), (std::vector<std::pair<int, float>>{{1, 0.5f}, {2, 0.5f}}));
  video({{"action", "muted"}, {"muted", "1"}});
  EXPECT_EQ(volumes(player().mixes[1]), (std::vector<std::pair<int, float>>{{1, 0}, {2, 0}}));
  video({{"action", "muted"}, {"muted", "0"}});  // back to the last volume
  EXPECT_EQ(volumes(player().mixes[2]), (std::vector<std::pair<int, float>>{{1, 0.5f}, {2, 0.5f}}));
  video({{"action", "volume"}, {"volume", "1"}});
  video({{"action", "volume"}, {"volume", "7"}});   // clamped to 1: no mix either
  video({{"action", "volume"}, {"volume", "-2"}});  // clamped to 0
  ASSERT_EQ(player().mixes.size(), 6u);
  EXPECT_FALSE(player().mixes[3].has_value());
  EXPECT_FALSE(player().mixes[4].has_value());
  EXPECT_EQ(volumes(player().mixes[5]), (std::vector<std::pair<int, float>>{{1, 0}, {2, 0}}));
}

TEST_F(VideoPlayerTest, EventTextsAndWhenTheyAreSent) {
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  // Before the item is ready rate changes say nothing, and readiness needs a known duration.
  player().setRate(1);
  player().likely = true;
  for (auto* o : player().observers) o->playerItemDidChange();
  EXPECT_TRUE(events().empty());

  player().becomeReady(12.5);
  player().becomeReady(12.5);  // once only
  EXPECT_EQ(events(), std::vector<std::string>{event(
                          R"({"duration":"12.500000","event":"canplaythrough","videoHeight":120,"videoWidth":160})")});

  player().tick(1.25);
  player().setRate(0);
  player().setRate(1);
  player().reachEnd();
  player().setStatus(PlayerStatus::ReadyToPlay);
  player().setStatus(PlayerStatus::Failed);
  player().setStatus(PlayerStatus::Unknown);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          event(R"({"event":"timeupdate","time":"1.250000"})"),
                          event(R"({"event":"pause"})"),
                          event(R"({"event":"play"})"),
                          event(R"({"event":"ended"})"),
                          event(R"({"event":"error"})"),
                          event(R"({"event":"error"})"),
                      }));

  // A new source gets no second "canplaythrough"; its rate changes are told at once.
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/other.webm"}});
  player().becomeReady(3);
  player().setRate(0);
  EXPECT_EQ(events(), std::vector<std::string>{event(R"({"event":"pause"})")});
}

TEST_F(VideoPlayerTest, ReadyFromAFullBufferAndTracksWithoutSize) {
  DVAVideoPlayer::setMediaPlayerFactory([this](const std::string& url) {
    auto player = std::make_unique<FakeMediaPlayer>(url);
    player->sizes = {{0, 0}, {0, 0}};
    players_.push_back(player.get());
    return player;
  });
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  player().duration_ = 0.5;
  player().full = true;
  for (auto* o : player().observers) o->playerItemDidChange();
  EXPECT_EQ(events(), std::vector<std::string>{event(
                          R"({"duration":"0.500000","event":"canplaythrough","videoHeight":-1,"videoWidth":-1})")});
}

// "new" on a view that already plays leaves it without a source (no crash, no stale "ended").
TEST_F(VideoPlayerTest, NewAfterASourceLeavesNothingToPlay) {
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  video({{"action", "new"}});
  EXPECT_EQ(player().urls.back(), "");
  player().reachEnd();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(players_.size(), 1u);
}

// The video belongs to the page that asked for it: whichever way the next page loads, the clip
// stops and goes with its view, and the new page hears nothing of it.
TEST_F(VideoPlayerTest, ANewLoadStopsAndDropsThePreviousPagesVideo) {
  struct Case {
    const char* name;
    std::function<void(DVAAdView&)> load;
  };
  for (const Case& c : std::vector<Case>{
           {"html", [](DVAAdView& v) { v.loadHTMLStringBaseURL("<p>next</p>", "http://127.0.0.1:9/next"); }},
           {"request", [](DVAAdView& v) { v.loadRequest("http://127.0.0.1:9/next"); }},
           {"request with headers", [](DVAAdView& v) { v.loadRequestWithHeaders("http://127.0.0.1:9/next", {}); }}}) {
    SCOPED_TRACE(c.name);
    players_.clear();
    video({{"action", "new"}, {"x", "10"}, {"y", "20"}, {"w", "300"}, {"h", "150"}});
    video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
    video({{"action", "play"}});
    ASSERT_EQ(players_.size(), 1u);
    player().becomeReady();
    player().tick(0.25);
    EXPECT_FALSE(events().empty());
    ASSERT_EQ(FakeMediaPlayer::living, 1);
    uikit::View* container = view_->videoPlayerLayer()->superview();

    c.load(*view_);
    EXPECT_EQ(FakeMediaPlayer::living, 0) << "the clip plays on";
    EXPECT_EQ(view_->videoPlayer(), nullptr);
    EXPECT_EQ(view_->videoPlayerLayer(), nullptr);
    EXPECT_TRUE(container->subviews().empty()) << "its picture stays";
    EXPECT_EQ(view_->cachedVideoPlayerFrame(), uikit::Rect{});
    web_->startLoad();
    web_->finishLoad();
    EXPECT_TRUE(events().empty());

    // The new page's own video starts afresh, filling the view until it says where.
    video({{"action", "src"}, {"src", "http://127.0.0.1:9/second.webm"}});
    ASSERT_EQ(players_.size(), 2u);
    EXPECT_EQ(players_[1]->urls, std::vector<std::string>{"http://127.0.0.1:9/second.webm"});
    turnMainLoop();
    EXPECT_EQ(view_->videoPlayerLayer()->frame(), (uikit::Rect{0, 0, 320, 250}));
    view_->dropVideoPlayer();
  }
}

// The screen saver stays off while a creative's video plays, and only then: not when it is paused,
// has ended or failed, or once its player is gone; and for a few minutes of play at most.
TEST_F(VideoPlayerTest, TheScreenSaverIsHeldOffOnlyWhileTheVideoPlays) {
  std::vector<bool> idle;
  uikit::Application::setIdleInhibitorForTesting([&](bool on) { idle.push_back(on); });
  video({{"action", "src"}, {"src", "http://127.0.0.1:9/clip.webm"}});
  player().becomeReady(12.5);
  EXPECT_TRUE(idle.empty()) << "a video that does not play holds nothing";
  player().setRate(1);
  player().setRate(1.5);  // still playing: one hold
  player().setRate(0);
  player().setRate(1);
  player().reachEnd();
  player().setRate(1);
  player().setStatus(PlayerStatus::Failed);
  player().setRate(1);
  view_.reset();
  EXPECT_EQ(idle, (std::vector<bool>{true, false, true, false, true, false, true, false}));
  uikit::Application::setIdleInhibitorForTesting({});
}

// A clock the test moves on: the time-outs armed on it run as it passes them, in order.
class TestClock {
public:
  using Clock = DVAScreenSaverBudget::Clock;
  DVAScreenSaverBudget::Timing timing() {
    return {[this] { return now_; },
            [this](Clock::duration delay, std::function<void()> block) { due_.emplace(now_ + delay, std::move(block)); }};
  }
  void advance(Clock::duration by) {
    const auto end = now_ + by;
    while (!due_.empty() && due_.begin()->first <= end) {
      auto next = due_.begin();
      now_ = next->first;
      auto block = std::move(next->second);
      due_.erase(next);
      block();
    }
    now_ = end;
  }
  long secondsSinceStart() const { return long(std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count()); }

private:
  Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
};

// One of the app's windows, filled by a widget that takes every button press (as a web view
// does); presses reach it the way the toolkit hands them over.
class AppWindow {
public:
  AppWindow() {
    g_signal_connect(box_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer taken) -> gboolean {
                       ++*static_cast<int*>(taken);
                       return TRUE;
                     }),
                     &taken);
    gtk_container_add(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window_.native()))), box_);
    gtk_widget_show(box_);
    gtk_widget_show(GTK_WIDGET(window_.native()));
  }
  bool isMapped() const { return gtk_widget_get_mapped(box_); }
  void click() {
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box_)));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = event->button.y = 5;
      event->button.button = 1;
      deliver(event, gdk_seat_get_pointer(seat()));
    }
  }
  void key() {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_.native()))));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Left;
    deliver(event, gdk_seat_get_keyboard(seat()));
  }
  int taken = 0;  // presses the widget took

private:
  static GdkSeat* seat() { return gdk_display_get_default_seat(gdk_display_get_default()); }
  static void deliver(GdkEvent* event, GdkDevice* device) {
    gdk_event_set_device(event, device);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  uikit::Window window_{{0, 0, 320, 250}};
  GtkWidget* box_ = gtk_event_box_new();
};

// The allowance is the app's, not a player's: a banner whose video ad is replaced by a new one
// every two minutes keeps the screen saver off for the first three minutes only. A press of the
// player's on the app (a click a widget takes, a key) brings three more, as does half an hour
// without a hold.
TEST_F(VideoPlayerTest, AdsShareTheAppsThreeMinutesOfHoldingUntilAPress) {
  TestClock clock;
  DVAScreenSaverBudget::shared().resetForTesting(clock.timing());
  std::vector<std::pair<long, bool>> idle;  // seconds on the test clock, held
  uikit::Application::setIdleInhibitorForTesting([&](bool on) { idle.emplace_back(clock.secondsSinceStart(), on); });
  AppWindow app;
  ASSERT_TRUE(dispatch::runMainUntil([&] { return app.isMapped(); }, 5s));

  for (int refresh = 0; refresh < 10; ++refresh) {
    // The next ad comes up in a new view with a new player and plays at once; the last one goes.
    auto next = DVAAdView::initWithFrame({0, 0, 320, 250}, FakeAdWebView::factory(&made_));
    handler_.handleNotification(
        *DVANotification::initWithNameParameters("video", {{"action", "src"}, {"src", "http://127.0.0.1:9/ad.webm"}}),
        next.get());
    ASSERT_EQ(players_.size(), std::size_t(refresh + 1));
    players_.back()->becomeReady();
    players_.back()->setRate(1);
    view_ = std::move(next);
    clock.advance(2min);
  }
  EXPECT_EQ(idle, (std::vector<std::pair<long, bool>>{{0, true}, {180, false}})) << "twenty minutes, ten players";

  app.click();  // minute 20: the last ad's video still plays
  EXPECT_EQ(app.taken, 1) << "the widget under the pointer still gets the press";
  clock.advance(5min);
  app.key();  // minute 25
  clock.advance(40min);
  EXPECT_EQ(idle, (std::vector<std::pair<long, bool>>{
                      {0, true}, {180, false}, {1200, true}, {1380, false}, {1500, true}, {1680, false},
                      // half an hour after the last hold ended
                      {3480, true},
                      {3660, false}}));

  view_.reset();
  DVAScreenSaverBudget::shared().resetForTesting();
  uikit::Application::setIdleInhibitorForTesting({});
}

TEST(VideoScreenSaverHoldTest, PlayersShareOneHoldAndThePublishersSettingOutlastsIt) {
  std::vector<bool> idle;
  uikit::Application::setIdleInhibitorForTesting([&](bool on) { idle.push_back(on); });
  DVAScreenSaverBudget::shared().resetForTesting();
  {
    DVAVideoScreenSaverHold first, second;
    first.setPlaying(true);
    second.setPlaying(true);
    first.setPlaying(false);
    EXPECT_EQ(idle, std::vector<bool>{true}) << "held while either plays";
    second.setPlaying(false);
    EXPECT_EQ(idle, (std::vector<bool>{true, false}));
    second.setPlaying(true);
  }
  EXPECT_EQ(idle, (std::vector<bool>{true, false, true, false})) << "a player that goes lets go";
  {
    // The publisher's own wish to keep the screen on outlasts the ad's hold.
    uikit::Application::shared().setIdleTimerDisabled(true);
    DVAVideoScreenSaverHold hold;
    hold.setPlaying(true);
    hold.setPlaying(false);
    EXPECT_TRUE(uikit::Application::shared().idleTimerDisabled());
    uikit::Application::shared().setIdleTimerDisabled(false);
  }
  uikit::Application::setIdleInhibitorForTesting({});
}

}  // namespace
}  // namespace brimvale::ads
