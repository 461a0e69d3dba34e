// The local game services as a game meets them: sign-in or staying signed out, scores through
// the services' thread, the game-services window and banners (under a display).
#include "gamekit/LocalGameServices.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "gamekit/LocalWindows.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace brimvale::gamekit {
namespace {

namespace fs = std::filesystem;
// The declarations test in LocalStoreTest.cpp expects this identifier first among the leaderboards
// of the plist that make() loads, so the window can show a declared title for it.
constexpr const char* kBoard = "com.vandoli.html5.Brimvale";

// Gives each test a store in a temporary folder of its own; nothing is opened until the test calls
// make(). Answers arrive while the main loop runs, so the helpers pump it with
// dispatch::runMainUntil instead of blocking on a condition.
class LocalServicesTest : public ::testing::Test {
protected:
  // Lets go of the services while the fixture is still whole, ahead of the temporary folder that
  // holds their store.
  void TearDown() override { services.reset(); }

  // Every call uses the same store file, so a second call in one test acts as a new launch over
  // what the first one saved. The new services are built before the assignment drops the old ones;
  // a test that needs the old ones gone first must reset `services` itself.
  std::shared_ptr<LocalGameServices> make(bool signedOut) {
    LocalOptions options;
    options.storeFile = folder / "game-services.sqlite";
    options.declarationFile = BRIMVALE_SOURCE_DIR "/bundle/GameServices.plist";
    options.rendezvousFolder = folder / "run";
    options.playerName = "Ann Example";
    options.signedOut = signedOut;
    // Kept scores are filed under this identifier, which is why the tests read them back with
    // pendingScores("test.game").
    options.gameIdentifier = "test.game";
    services = std::make_shared<LocalGameServices>(options);
    return services;
  }

  // Installs a handler and waits for its first answer; true when signed in.
  bool signIn() {
    std::atomic<int> answers{0};
    std::atomic<bool> failed{false};
    // `failed` is set before `answers` is raised, so once the wait sees an answer the outcome is
    // already in place.
    services->setAuthenticateHandler([&](std::shared_ptr<ViewController>, OptError error) {
      failed = error.has_value();
      ++answers;
    });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return answers > 0; }, std::chrono::seconds(5)));
    // The handler's answer and the services' own state must agree; after a timeout `failed` is
    // still false, and isAuthenticated() alone decides.
    return !failed && services->isAuthenticated();
  }

  // Turns a call that answers through a callback into one that returns the answer. T is the
  // callback's single argument; calls that answer with several pack them into a pair first. With T
  // = OptError, an empty error still counts as an answer, because `result` is a further optional
  // around it.
  template <class T>
  T wait(std::function<void(std::function<void(T)>)> start) {
    std::optional<T> result;
    std::mutex mutex;
    start([&](T value) {
      // The callback may run on another thread than the one that polls `result`, so both sides
      // take the lock.
      std::lock_guard lock(mutex);
      result = std::move(value);
    });
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] {
          std::lock_guard lock(mutex);
          return result.has_value();
        },
        std::chrono::seconds(5)));
    std::lock_guard lock(mutex);
    return *result;
  }

  brimvale::testing::TempDir temp{"gamekit-local"};
  // Member order matters: `folder` is initialised from `temp`, and `services`, declared last, is
  // destroyed before both.
  const fs::path folder = temp.path();
  std::shared_ptr<LocalGameServices> services;
};

TEST_F(LocalServicesTest, SignedOutPlayerStaysOutAndCannotReport) {
  make(true);
  EXPECT_FALSE(signIn());
  // A player who stays out has no identifier at all, rather than a placeholder one.
  EXPECT_FALSE(services->playerID());
  Score score;
  score.leaderboardIdentifier = kBoard;
  score.value = 5;
  // The report must still call back, with an error; if it stayed silent, this wait would run into
  // its five seconds.
  const OptError error = wait<OptError>([&](auto done) { services->reportScores({score}, done); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorNotAuthenticated);
}

TEST_F(LocalServicesTest, SignedInPlayerReportsAndLoadsRankedScores) {
  make(false);
  ASSERT_TRUE(signIn());
  EXPECT_EQ(services->alias(), "Ann Example");
  // The rival goes straight into the store, since the services report only for the signed-in
  // player. Her 300 beats the 200 reported below, which makes the local player's expected rank 2.
  services->store().savePlayer("other", "Xena");
  services->store().reportScore("other", kBoard, 300, 0, 1);
  EXPECT_FALSE(wait<OptError>([&](auto done) {
    Score score;
    score.leaderboardIdentifier = kBoard;
    score.value = 200;
    services->reportScores({score}, done);
  }));
  // The request carries data both ways: its identifier selects the board, and loading fills in its
  // localPlayerScore, which is read further down.
  auto request = std::make_shared<Leaderboard>();
  request->identifier = kBoard;
  using Answer = std::pair<std::optional<std::vector<Score>>, OptError>;
  // The list and the error are packed into one Answer because wait() holds a single value.
  const Answer answer = wait<Answer>([&](auto done) {
    services->loadScores(request, [done](auto list, auto error) { done(Answer{list, error}); });
  });
  ASSERT_TRUE(answer.first);
  ASSERT_EQ(answer.first->size(), 2u);

  // A score that names another player is refused and stores nothing.
  const OptError refused = wait<OptError>([&](auto done) {
    Score score;
    score.leaderboardIdentifier = kBoard;
    score.value = 900;
    // Only this field sets the score apart from the accepted one above: it names a player other
    // than the one signed in, and the refusal carries the same code as a report made while signed
    // out.
    score.player.playerID = "other";
    services->reportScores({score}, done);
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, kErrorNotAuthenticated);
  ASSERT_TRUE(request->localPlayerScore);
  EXPECT_EQ(request->localPlayerScore->rank, 2);
  EXPECT_EQ(request->localPlayerScore->value, 200);

  // The game's declarations are what the services describe.
  using Descriptions = std::optional<std::vector<AchievementDescriptionPtr>>;
  const Descriptions descriptions = wait<Descriptions>([&](auto done) {
    services->loadAchievementDescriptions([done](auto list, auto) { done(list); });
  });
  ASSERT_TRUE(descriptions);
  // The plist declares three achievements; the achievements window test lists the same three by
  // title.
  EXPECT_EQ(descriptions->size(), 3u);
}

TEST_F(LocalServicesTest, KeptScoresBelongToThisGameAndTheirPlayer) {
  make(false);
  ASSERT_TRUE(signIn());
  // The identifier is read from the services rather than assumed, because the options set only the
  // player's name.
  const std::string me = *services->playerID();
  using Dropped = std::vector<PendingScore>;
  using Reported = std::pair<std::vector<PendingScore>, OptError>;
  // Hands back the scores that the per-player limit pushed out; these tests keep too few to reach
  // it.
  auto keep = [&](const PendingScore& score) {
    return wait<Dropped>([&](auto done) { services->addPendingScore(score, done); });
  };
  // Drops the callback's middle list and returns the reported scores with the error.
  auto report = [&](const std::string& player) {
    return wait<Reported>([&](auto done) {
      services->reportPendingScores(player, [done](auto list, auto, auto error) { done({list, error}); });
    });
  };
  // This one is added through the store because the services file everything under their own game
  // identifier. It belongs to the same player, so only the game keeps it out of the report below.
  services->store().addPendingScore("another.game", {0, me, kBoard, 1, 1}, kMaxPendingScoresPerPlayer);
  keep({0, "someone else", kBoard, 2, 2});
  keep({0, me, kBoard, 3, 3});
  // Another player's scores are not reported while I am signed in.
  const auto theirs = report("someone else");
  EXPECT_TRUE(theirs.first.empty());
  // The refusal must leave the score where it is; the count of one for "test.game" further down is
  // this score.
  ASSERT_TRUE(theirs.second);
  EXPECT_EQ(theirs.second->code, kErrorNotAuthenticated);
  const auto mine = report(me);
  ASSERT_EQ(mine.first.size(), 1u);
  EXPECT_FALSE(mine.second);
  EXPECT_EQ(mine.first[0].value, 3);
  EXPECT_TRUE(report(me).first.empty());  // reported once
  // Of the two kept for this game, mine (value 3) has been reported and the other player's (value
  // 2) remains.
  ASSERT_EQ(services->store().pendingScores("test.game").size(), 1u);
  EXPECT_EQ(services->store().pendingScores("another.game").size(), 1u);
  // The report is a score of mine on the board, dated when it was reached.
  auto board = std::make_shared<Leaderboard>();
  board->identifier = kBoard;
  services->store().loadScores(*board, me);
  ASSERT_TRUE(board->localPlayerScore);
  EXPECT_EQ(board->localPlayerScore->value, 3);
  // The date 3 was given when the score was kept, so the report must carry it over instead of
  // using the time of reporting.
  EXPECT_EQ(board->localPlayerScore->dateMs, 3);
}

// Another process holds a write transaction on the store until this one says so. Every call the
// main thread makes returns before that (the store's work waits on the services' thread), so
// had one waited for the store it would have waited in vain, until the store gave up.
TEST_F(LocalServicesTest, TheMainThreadNeverWaitsForABusyStore) {
  // The first launch creates the tables and the player. The other process needs the players table
  // for its INSERT, and `me` is needed later, when the new services cannot name their player yet.
  make(false);
  ASSERT_TRUE(signIn());  // the store exists, in WAL mode
  const std::string me = *services->playerID();
  services.reset();
  // Two marker files form the handshake: the other process creates "busy" once it holds the lock,
  // and this test creates "release" to let it commit.
  const fs::path ready = folder / "busy", release = folder / "release";
  brimvale::testing::ChildProcess::Options options;
  // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write.
  // isolation_level=None keeps Python from opening transactions of its own, so the lock lasts
  // exactly from this BEGIN to the COMMIT. The three arguments after the script are the store, the
  // "busy" file and the "release" file.
  options.argv = {BRIMVALE_PYTHON3, "-c",
                  "import os, sqlite3, sys, time\n"
                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                  "db.execute('BEGIN IMMEDIATE')\n"
                  "db.execute(\"INSERT INTO players(player_id, alias) VALUES('busy', 'busy') ON CONFLICT DO NOTHING\")\n"
                  "open(sys.argv[2], 'w').close()\n"
                  "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n"
                  "db.execute('COMMIT')\n",
                  (folder / "game-services.sqlite").string(), ready.string(), release.string()};
  brimvale::testing::ChildProcess holder(options);
  // Only once this file exists is the lock certain to be held; launching the services earlier
  // could let them finish before the store is busy.
  ASSERT_TRUE(brimvale::testing::waitFor([&] { return fs::exists(ready); }, std::chrono::seconds(30)));

  // A new launch: the store's first open and the sign-in wait behind the other process.
  make(false);
  std::atomic<int> signIns{0};
  std::atomic<bool> signInFailed{false};
  std::atomic<int> kept{0};
  std::atomic<int> reports{0};
  std::vector<PendingScore> reported;
  std::mutex reportedMutex;
  std::chrono::steady_clock::duration longest{};
  // Times just the call itself, not the callbacks that answer it later, and keeps the longest
  // duration seen.
  auto onMain = [&](auto call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  };
  onMain([&] {
    services->setAuthenticateHandler([&](std::shared_ptr<ViewController>, OptError error) {
      // An error in any answer sticks, so a later successful sign-in cannot hide an earlier
      // failure.
      signInFailed = signInFailed || error.has_value();
      ++signIns;
    });
  });
  // Both queries must answer with what is known so far, signed out and no player, instead of
  // waiting for the sign-in that is held up behind the store.
  onMain([&] { EXPECT_FALSE(services->isAuthenticated()); });
  onMain([&] { EXPECT_FALSE(services->playerID()); });
  // Uses the identifier from the first launch, as playerID() has just been shown to be empty.
  onMain([&] { services->addPendingScore({0, me, kBoard, 77, 5}, [&](std::vector<PendingScore>) { ++kept; }); });
  onMain([&] {
    // Asked for before the sign-in has finished, yet no error is expected: the answer comes once
    // the store is free, and it must include the 77 kept by the call before it.
    services->reportPendingScores(me, [&](std::vector<PendingScore> list, std::vector<PendingScore>, OptError error) {
      EXPECT_FALSE(error) << (error ? error->localizedDescription : "");
      std::lock_guard lock(reportedMutex);
      reported.insert(reported.end(), list.begin(), list.end());
      ++reports;
    });
  });
  EXPECT_EQ(signIns + kept + reports, 0) << "nothing could be done while the store was busy";
  // The file's mere existence is the signal. The other process looks for it every 10 ms and then
  // commits.
  std::ofstream(release).close();

  // Once the other process is done, the work is: signed in, the score kept, then reported once.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return signIns > 0 && kept > 0 && reports > 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(signInFailed);
  EXPECT_TRUE(services->isAuthenticated());
  // Exit code 0 shows that the script ran through its COMMIT, so the store really was locked until
  // released.
  ASSERT_EQ(holder.wait(std::chrono::seconds(30)), std::optional<int>(0));
  std::lock_guard lock(reportedMutex);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].value, 77);
  EXPECT_TRUE(services->store().pendingScores("test.game").empty());
  // The figure, for the record (not a pass mark: the machine's load decides it).
  const double ms = std::chrono::duration<double, std::milli>(longest).count();
  RecordProperty("longest_main_thread_call_ms", std::to_string(ms));
  std::cout << "longest main-thread call while the store was busy: " << ms << " ms" << std::endl;
}

TEST_F(LocalServicesTest, PlayerPhotoIsAPicture) {
  const Image photo = makePlayerPhoto("Ann Example", 96);
  EXPECT_EQ(photo.width, 96);
  // A PNG file starts with an eight-byte signature whose bytes 1 to 3 spell "PNG". The size is
  // asserted first so that the range read below stays inside the data.
  ASSERT_GT(photo.png.size(), 8u);
  EXPECT_EQ(std::string(photo.png.begin() + 1, photo.png.begin() + 4), "PNG");
}

// Adds the need for a display to the same fixture; sign-in and store helpers are inherited.
class LocalWindowsTest : public LocalServicesTest {
protected:
  void SetUp() override {
    // gtk_init_check returns false without a display, where gtk_init would end the whole test
    // program. Skipping in SetUp also keeps the test body from running.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    LocalServicesTest::SetUp();
  }
};

TEST_F(LocalWindowsTest, LeaderboardWindowListsRanksAndHighlightsThePlayer) {
  make(false);
  ASSERT_TRUE(signIn());
  services->store().savePlayer("x", "Xena");
  services->store().savePlayer("y", "Yuri");
  // Reported out of rank order (300, 150, 200), so the expected rows prove sorting by value rather
  // than by arrival.
  services->store().reportScore("x", kBoard, 300, 0, 1);
  services->store().reportScore("y", kBoard, 150, 0, 2);
  services->store().reportScore(*services->playerID(), kBoard, 200, 0, 3);

  // The factory returns a more general controller type; the cast reaches the local class, whose
  // rows(), heading() and window() let the test look inside.
  auto vc = std::dynamic_pointer_cast<LocalGameCenterViewController>(services->makeGameCenterViewController());
  ASSERT_TRUE(vc);
  vc->setLeaderboardIdentifier(kBoard);
  bool presented = false;
  vc->present(true, [&] { presented = true; });
  // The rows are loaded asynchronously, so nothing about them can be checked until loaded() turns
  // true.
  ASSERT_TRUE(dispatch::runMainUntil([&] { return vc->loaded(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(presented);
  ASSERT_TRUE(vc->window());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(vc->window())), "Game Center");
  EXPECT_EQ(vc->heading(), "Brimvale High Scores");
  EXPECT_EQ(vc->rows(), (std::vector<std::vector<std::string>>{
                            {"1", "Xena", "300"}, {"2", "Ann Example", "200"}, {"3", "Yuri", "150"}}));
  // Rows count from zero while ranks count from one: Ann Example has rank 2 and so sits in row 1.
  EXPECT_EQ(vc->highlightedRow(), 1u);

  if (const char* dir = std::getenv("BRIMVALE_SCREENSHOT_DIR")) {
    // The condition is never true, so this simply runs the main loop for 500 ms and gives the
    // window time to be drawn before the picture is taken.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(500));
    GdkWindow* window = gtk_widget_get_window(vc->window());
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
    ASSERT_TRUE(shot);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (fs::path(dir) / "leaderboard-window.png").c_str(), "png", nullptr, nullptr));
    // gdk_pixbuf_get_from_window returns a new reference that the caller must release.
    g_object_unref(shot);
  }

  bool dismissed = false;
  // No main loop runs between here and the checks, so dismissing must call back and drop the
  // window before it returns.
  vc->dismiss(true, [&] { dismissed = true; });
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(vc->window(), nullptr);
}

TEST_F(LocalWindowsTest, AchievementsWindowShowsProgressAndCompletionBannerShowsOnce) {
  make(false);
  ASSERT_TRUE(signIn());
  // The achievements carry only an identifier and progress; the title and text that the banner and
  // the window show come from the declarations.
  auto first = std::make_shared<Achievement>("com.vandoli.html5.Brimvale.first_game");
  first->setPercentComplete(100);
  first->setShowsCompletionBanner(true);
  auto flyer = std::make_shared<Achievement>("com.vandoli.html5.Brimvale.score_1000");
  flyer->setPercentComplete(40);
  EXPECT_FALSE(wait<OptError>([&](auto done) { services->reportAchievements({first, flyer}, done); }));
  ASSERT_TRUE(dispatch::runMainUntil([] { return currentLocalBanner().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(currentLocalBanner()->first, "First Steps");
  EXPECT_EQ(currentLocalBanner()->second, "You finished your first game.");
  // Reporting the completed achievement again shows no second banner.
  EXPECT_FALSE(wait<OptError>([&](auto done) { services->reportAchievements({first}, done); }));
  ASSERT_TRUE(dispatch::runMainUntil([] { return !currentLocalBanner(); }, std::chrono::seconds(6)));
  // Banners queue, so a wrong second one could appear just after the first has gone. These 300 ms
  // give it the chance to show up before the check.
  dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(currentLocalBanner());

  auto vc = std::dynamic_pointer_cast<LocalGameCenterViewController>(services->makeGameCenterViewController());
  vc->setViewState(GameCenterViewState::Achievements);
  vc->present(true, {});
  ASSERT_TRUE(dispatch::runMainUntil([&] { return vc->loaded(); }, std::chrono::seconds(5)));
  // "Regular" was never reported and still has a row at 0 %, so the list follows the declarations
  // and adds the stored progress to them.
  EXPECT_EQ(vc->rows(), (std::vector<std::vector<std::string>>{
                            {"First Steps", "You finished your first game.", "100 %"},
                            {"High Flyer", "Score 1000 points in one game.", "40 %"},
                            {"Regular", "Play ten games.", "0 %"}}));
  vc->dismiss(false, {});
}

// The button of `widget` or of its descendants whose label is `label`, if any.
GtkWidget* buttonLabelled(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    // gtk_button_get_label returns null for a button without a label, so the text is checked
    // before it is compared.
    if (text && label == text) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The returned list belongs to the caller but the widgets in it do not, so only the list is
  // freed. The loop stops at the first match, depth first.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = buttonLabelled(GTK_WIDGET(l->data), label);
  g_list_free(children);
  return found;
}

// Escape closes the game-services window by pressing its "Done", as in a desktop dialog; other
// keys leave it open.
TEST_F(LocalWindowsTest, EscapeClosesTheLeaderboardAndTheAchievementsWindows) {
  make(false);
  ASSERT_TRUE(signIn());
  // Delivers a made-up key press straight to the window, without the display server, so the test
  // does not depend on which window has the focus.
  auto press = [](GtkWidget* window, guint keyval) {
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must be given one of
    // its own.
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    key->key.keyval = keyval;
    key->key.time = GDK_CURRENT_TIME;
    // GTK expects a key event to name its device and warns about events without one.
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(window, key);
    gdk_event_free(key);
  };
  // Both views go through the same steps, each with a new window; only the leaderboards view needs
  // a board to show.
  for (auto state : {GameCenterViewState::Leaderboards, GameCenterViewState::Achievements}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto vc = std::dynamic_pointer_cast<LocalGameCenterViewController>(services->makeGameCenterViewController());
    ASSERT_TRUE(vc);
    vc->setViewState(state);
    if (state == GameCenterViewState::Leaderboards) vc->setLeaderboardIdentifier(kBoard);
    vc->present(true, {});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return vc->loaded(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(vc->window());
    GtkWidget* done = buttonLabelled(vc->window(), "Done");
    ASSERT_TRUE(done);
    // Counted as the button is pressed: its own handler destroys it, and any handler after it.
    struct Presses {
      GtkWidget* button;
      int count = 0;
    } presses{done};
    const guint clicked = g_signal_lookup("clicked", GTK_TYPE_BUTTON);
    // An emission hook sees "clicked" from every button in the program, so the callback compares
    // the emitting object, values[0], with the one being watched. The lambda captures nothing
    // because GLib takes a plain function pointer; its state comes through `data`.
    const gulong hook = g_signal_add_emission_hook(
        clicked, 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          auto* p = static_cast<Presses*>(data);
          if (g_value_get_object(&values[0]) == p->button) ++p->count;
          // Returning FALSE would remove the hook after its first call, and a second press would
          // go uncounted.
          return TRUE;
        },
        &presses, nullptr);
    press(vc->window(), GDK_KEY_Down);
    // Lets the loop run for 100 ms, so a close that is merely deferred would be noticed too.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_TRUE(vc->window()) << "only Escape closes it";
    EXPECT_EQ(presses.count, 0);
    press(vc->window(), GDK_KEY_Escape);
    // The hook points at `presses`, which ends with this pass of the loop, so it has to be removed
    // before then.
    g_signal_remove_emission_hook(clicked, hook);
    EXPECT_EQ(presses.count, 1) << "Escape takes the button's own way";
    EXPECT_TRUE(dispatch::runMainUntil([&] { return vc->window() == nullptr; }, std::chrono::seconds(5)));
  }
}

TEST_F(LocalWindowsTest, BannersQueueAndEachCompletesAfterItIsGone) {
  std::vector<std::string> finished;
  // Needs no services: banners are shown by free functions that share one queue. The callback
  // belongs to one banner and runs when that banner is finished.
  showLocalBanner("One", "first", [&] { finished.push_back("one"); });
  showLocalBanner("Two", "second", [&] { finished.push_back("two"); });
  EXPECT_EQ(currentLocalBanner()->first, "One");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return finished.size() == 1; }, std::chrono::seconds(5)));
  // By the time the first banner's callback has been seen, the second must already be the current
  // one.
  EXPECT_EQ(currentLocalBanner()->first, "Two");
  ASSERT_TRUE(dispatch::runMainUntil([&] { return finished.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(finished, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(currentLocalBanner());
}

}  // namespace
}  // namespace brimvale::gamekit
