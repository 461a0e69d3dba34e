// The wrapper over the real local services: what the game host does with "postScore" and
// "showRank", signed in and signed out.
#include <gtk/gtk.h>

#include <filesystem>

#include "GCKTestSupport.h"
#include "gamekit/LocalGameServices.h"
#include "support/Console.h"
#include "support/Files.h"

namespace brimvale::gamecenter::testing {
namespace {

namespace fs = std::filesystem;

// Runs the wrapper against LocalGameServices with a store in a temporary folder, once with a
// signed-in player and once signed out. Each test calls start() itself, because the sign-in state
// is its choice; start() installs the services, then creates the wrapper's shared instance on top
// of them. Results are read from the recorded delegate events, the captured console lines, the
// score store and the GTK widgets on screen. Answers may arrive after a call has returned, so the
// tests run the main queue until a condition holds or five seconds pass.
class GCKLocalTest : public ::testing::Test {
protected:
  void SetUp() override {
    network::Reachability::setSourceForTesting([] { return std::optional<network::Flags>(network::kFlagReachable); });
    delegate = std::make_shared<RecordingDelegate>();
  }

  void TearDown() override {
    // The wrapper is reset while the shared services are still set. Both references to the
    // services, the shared one and the fixture's own, are dropped after that.
    GCK::resetForTesting();
    gamekit::GameServices::setShared(nullptr);
    services.reset();
    network::Reachability::setSourceForTesting({});
  }

  void start(bool signedOut) {
    gamekit::LocalOptions options;
    options.storeFile = folder / "game-services.sqlite";
    options.declarationFile = BRIMVALE_SOURCE_DIR "/bundle/GameServices.plist";
    options.rendezvousFolder = folder / "run";
    options.playerName = "Ann Example";
    options.signedOut = signedOut;
    options.gameIdentifier = "test.game";
    services = std::make_shared<gamekit::LocalGameServices>(options);
    // Installed before the wrapper's instance is created, so that its sign-in goes to this store
    // and player.
    gamekit::GameServices::setShared(services);
    GCK::sharedInstance(delegate);
    GCK::setDebugMode(true);
  }

  bool printed(const std::string& text) {
    // Compares the whole line, frame and newlines included, so a longer line that merely contains
    // the text does not count.
    for (const auto& line : console.lines())
      if (line == "\n[Game Center Kit] " + text + "\n") return true;
    return false;
  }

  bool waitPrinted(const std::string& text) {
    return dispatch::runMainUntil([&] { return printed(text); }, std::chrono::seconds(5));
  }

  brimvale::testing::TempDir temp{"gck-local"};
  // Must stay declared after temp: members are initialised in declaration order, and this one
  // reads temp's path.
  const fs::path folder = temp.path();
  brimvale::testing::CapturedLog console;
  std::shared_ptr<gamekit::LocalGameServices> services;
  std::shared_ptr<RecordingDelegate> delegate;
};

void collectLabels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // The list returned by GTK is ours to free but the widgets in it are not, so only the list is
    // released after the recursion.
    for (GList* l = children; l; l = l->next) collectLabels(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

GtkWidget* findWindow(const char* title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
      found = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return found;
}

TEST_F(GCKLocalTest, PostedScoreShowsInTheLeaderboardWindow) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  start(false);
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        const auto events = delegate->events();
        return std::find(events.begin(), events.end(), "incache") != events.end();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:1", "incache"}));

  GCK::reportScoreLeaderboard(kBoard, 1234);
  ASSERT_TRUE(waitPrinted("Score 1234 reported to " + std::string(kBoard)));

  std::optional<bool> shown;
  GCK::showGameCenterLeaderboard(kBoard, [&](bool ok) { shown = ok; });
  std::vector<std::string> labels;
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        GtkWidget* window = findWindow("Game Center");
        // Emptied on every poll, so that after the wait it holds the labels of the last pass alone
        // and no stale ones.
        labels.clear();
        if (window) collectLabels(window, labels);
        return std::find(labels.begin(), labels.end(), "1234") != labels.end();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(shown, true);
  const std::vector<std::string> expected = {"Brimvale High Scores", "Rank", "Player", "Score", "1", "Ann Example",
                                             "1234"};
  for (const std::string& text : expected)
    EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end()) << text;

  GtkWidget* window = findWindow("Game Center");
  if (const char* dir = std::getenv("BRIMVALE_SCREENSHOT_DIR")) {
    // The condition is never true, so this runs the main loop for the full 500 ms and gives the
    // window time to draw before it is captured.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(500));
    GdkWindow* surface = gtk_widget_get_window(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                 gdk_window_get_height(surface));
    ASSERT_TRUE(shot);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (fs::path(dir) / "posted-score.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
  }

  // Closing the window goes through the wrapper, which dismisses it.

  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(dispatch::runMainUntil([] { return findWindow("Game Center") == nullptr; }, std::chrono::seconds(5)));
}

TEST_F(GCKLocalTest, SignedOutPlayerScoreIsNotKept) {
  start(true);
  EXPECT_FALSE(GCK::isPlayerIdentified());
  GCK::reportScoreLeaderboard(kBoard, 77);
  ASSERT_TRUE(waitPrinted("Score 77 not kept for " + std::string(kBoard) + ": no player is signed in"));
  // Checked without a wait because this line is expected before the one just waited for.
  EXPECT_TRUE(printed("User is not identified to game center"));
  EXPECT_TRUE(services->store().pendingScores("test.game").empty());
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"auth:0"}));
}

}  // namespace
}  // namespace brimvale::gamecenter::testing
