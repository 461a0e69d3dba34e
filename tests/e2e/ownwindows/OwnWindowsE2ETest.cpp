// Whole-app runs of the demo on a display of the test's own. After a round the player opens the
// leaderboard and closes it with Escape, the pointer outside it: the game looks exactly as it did
// before the leaderboard opened (read from screen captures), with no strip of the window left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "e2e/DemoApp.h"
#include "e2e/PrivateDisplay.h"
#include "e2e/dialogs/XWindows.h"
#include "e2e/interstitial/XScreen.h"
#include "e2e/ownwindows/XPointer.h"
#include "support/adhost/TestAdHost.h"

namespace brimvale::e2e {
namespace {

using testing::TestAdHost;
using namespace std::chrono_literals;

bool traced(const AppHome& home, const nlohmann::json& like) {
  for (const auto& e : home.events()) {
    bool match = true;
    for (const auto& [k, v] : like.items()) match = match && e.contains(k) && e[k] == v;
    if (match) return true;
  }
  return false;
}

std::size_t mappedCount() {
  auto windows = mappedWindowsOf("brimvale");
  return windows ? windows->size() : 0;
}

// The part `inner` (root coordinates) of a capture of `outer`.
ScreenImage cut(const ScreenImage& image, const ScreenRect& outer, const ScreenRect& inner) {
  ScreenImage out;
  out.width = inner.width;
  out.height = inner.height;
  for (int y = 0; y < inner.height; ++y)
    for (int x = 0; x < inner.width; ++x)
      for (int c : image.pixel(inner.x - outer.x + x, inner.y - outer.y + y)) out.rgb.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// How many pixels of two captures of one size differ by more than the rounding of a corner.
int differingPixels(const ScreenImage& a, const ScreenImage& b) {
  int count = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      auto p = a.pixel(x, y), q = b.pixel(x, y);
      for (int c = 0; c < 3; ++c)
        if (std::abs(p[c] - q[c]) > 24) {
          ++count;
          break;
        }
    }
  return count;
}

// The first few pixels that differ, "x,y: before -> after", for a failure message.
std::string firstDifferences(const ScreenImage& a, const ScreenImage& b) {
  std::string out;
  int shown = 0;
  for (int y = 0; y < a.height && shown < 8; ++y)
    for (int x = 0; x < a.width && shown < 8; ++x) {
      auto p = a.pixel(x, y), q = b.pixel(x, y);
      if (differingPixels(ScreenImage{1, 1, {std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint8_t(p[2])}},
                          ScreenImage{1, 1, {std::uint8_t(q[0]), std::uint8_t(q[1]), std::uint8_t(q[2])}}) == 0)
        continue;
      ++shown;
      out += " " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + "/" + std::to_string(p[1]) +
             "/" + std::to_string(p[2]) + " -> " + std::to_string(q[0]) + "/" + std::to_string(q[1]) + "/" +
             std::to_string(q[2]) + ";";
    }
  return out;
}

// A capture of `rect` once four taken a quarter of a second apart are alike (the page has stopped
// changing).
std::optional<ScreenImage> stillCapture(const ScreenRect& rect) {
  std::optional<ScreenImage> last;
  int alike = 0;
  waitFor(
      [&] {
        auto now = capture(rect);
        alike = now && last && differingPixels(*now, *last) == 0 ? alike + 1 : 0;
        last = now;
        if (alike < 3) std::this_thread::sleep_for(250ms);
        return alike >= 3;
      },
      30s);
  return alike >= 3 ? last : std::nullopt;
}

// The middle of the left part of the topmost, leftmost of the game's plain buttons (its
// "Leaderboard" button on the round-over panel, filled with #1b3a5c), in root coordinates.
std::optional<std::pair<int, int>> leaderboardButton(const ScreenImage& image, const ScreenRect& rect) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.pixel(x, y) == std::array<int, 3>{0x1b, 0x3a, 0x5c}) return std::pair{rect.x + x + 24, rect.y + y + 18};
  return std::nullopt;
}

TEST(OwnWindowsE2E, EscapeOnTheLeaderboardLeavesTheGameAsItWasBeforeItOpened) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  tolerateVanishingWindows();
  TestAdHost host;  // no ads: nothing but the game changes the screen
  host.answerAll([](const TestAdHost::DecideCall&) { return TestAdHost::Answer::invalid("no ads in this test"); });
  AppHome home(kDemo);
  seedPort(home);
  PrivateDisplay display(home.root() / "xvfb.log");
  ASSERT_TRUE(display.ok()) << testing::readFile(home.root() / "xvfb.log");
  DisplayForTest pointed(display.name());
  AppProcess app(kBinary, home,
                 {{"BRIMVALE_AD_SERVER_URL", host.baseURL()},
                  {"DISPLAY", display.name()},
                  {"BRIMVALE_GAME_SERVICES", ""},
                  {"BRIMVALE_PLAYER_NAME", "Escape Tester"}});
  auto savedTo = [&](const ScreenImage& image, const std::string& name) {
    const std::string path = (fs::path(BRIMVALE_BINARY_DIR) / "tests/e2e/ownwindows" / name).string();
    image.savePNG(path);
    return path;
  };

  std::optional<ScreenRect> game;
  ASSERT_TRUE(waitFor([&] { return traced(home, {{"event", "message"}, {"name", "loaded"}}) && (game = findWindowOf("brimvale")); },
                      60s))
      << dump(home.events());

  // A round: the page gives its "Play" button the keyboard, the test gives the window the
  // keyboard and presses Return; with the basket at the left edge the stars are missed.
  ASSERT_TRUE(focusWindowOf("brimvale"));
  ASSERT_TRUE(pressKey("Return"));
  ASSERT_TRUE(waitFor([&] { return traced(home, {{"event", "message"}, {"name", "push"}}); }, 20s)) << dump(home.events());
  const std::pair<int, int> rest{game->x + 4, game->y + game->height - 4};
  ASSERT_TRUE(movePointerTo(game->x + 1, rest.second));
  ASSERT_TRUE(waitFor([&] { return traced(home, {{"event", "score"}}); }, 60s)) << dump(home.events());

  // The round-over panel on the screen. Then a window of the test's own takes the keyboard and
  // keeps it, but for the moment Escape is pressed: the page draws its focus ring only while the app has
  // the keyboard, and must look the same before the leaderboard opens and after it closed. The
  // pointer rests on the panel, over no button.
  ASSERT_TRUE(waitFor(
      [&] {
        auto now = capture(*game);
        return now && leaderboardButton(*now, *game);
      },
      30s))
      << "no round-over panel on the screen";
  ASSERT_TRUE(movePointerTo(rest.first, rest.second));
  KeyboardHolder elsewhere;
  ASSERT_TRUE(elsewhere.take());
  auto before = stillCapture(*game);
  ASSERT_TRUE(before) << "the game's screen did not settle";

  auto button = leaderboardButton(*before, *game);
  ASSERT_TRUE(button) << "no Leaderboard button in " << savedTo(*before, "round-over.png");
  ASSERT_TRUE(clickAt(button->first, button->second));
  ASSERT_TRUE(waitFor(
      [&] {
        return mappedCount() == 2 && (traced(home, {{"event", "leaderboard"}}) || traced(home, {{"event", "alert"}}));
      },
      20s))
      << dump(home.events());
  ASSERT_TRUE(traced(home, {{"event", "leaderboard"}})) << "the leaderboard, not an alert: " << dump(home.events());
  auto windows = mappedWindowsOf("brimvale");
  ASSERT_TRUE(windows && windows->size() == 2);
  const TopLevelWindow leaderboard =
      windows->at(0).rect.width * windows->at(0).rect.height < windows->at(1).rect.width * windows->at(1).rect.height
          ? windows->at(0)
          : windows->at(1);
  const ScreenRect& where = leaderboard.rect;
  ASSERT_GT(where.width, 0);
  ASSERT_TRUE(where.x >= game->x && where.y >= game->y && where.x + where.width <= game->x + game->width &&
              where.y + where.height <= game->y + game->height)
      << "the leaderboard lies over the game";

  // Escape, through the X server, to the leaderboard the test gives the keyboard, with the pointer
  // outside it; the test's window takes the keyboard back at once (the key is the leaderboard's
  // already), so that the game never has it.
  ASSERT_TRUE(movePointerTo(rest.first, rest.second));
  ASSERT_FALSE(rest.first >= where.x && rest.first < where.x + where.width && rest.second >= where.y &&
               rest.second < where.y + where.height);
  ASSERT_TRUE(waitFor([&] { return focusWindow(leaderboard.id); }, 10s));
  // Whatever the click and the pointer's move changed on the page is drawn before the key comes.
  ASSERT_TRUE(stillCapture(*game)) << "the screen did not settle with the leaderboard up";
  ASSERT_TRUE(pressKey("Escape"));
  ASSERT_TRUE(elsewhere.take());
  ASSERT_TRUE(waitFor([&] { return mappedCount() == 1; }, 20s)) << "Escape did not close the leaderboard";

  // Where the leaderboard was, the game is drawn again as it was.
  const ScreenImage expected = cut(*before, *game, where);
  std::optional<ScreenImage> after;
  const bool same = waitFor(
      [&] {
        after = capture(where);
        return after && differingPixels(*after, expected) == 0;
      },
      10s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(same) << differingPixels(*after, expected) << " of " << where.width * where.height
                    << " pixels differ where the leaderboard was (" << where.x << "," << where.y << " " << where.width
                    << "x" << where.height << "):" << firstDifferences(expected, *after) << " before: " << savedTo(expected, "escape-before.png")
                    << ", after: " << savedTo(*after, "escape-after.png");
  EXPECT_FALSE(app.wait(0ms)) << "the app is still running";
}

}  // namespace
}  // namespace brimvale::e2e
