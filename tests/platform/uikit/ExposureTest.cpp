// A window that another window uncovers draws all of its content again, not only the uncovered
// part (a web view in it paints only some of a partly uncovered area).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "dispatch/Dispatch.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::uikit {
namespace {

using namespace std::chrono_literals;

// The area each draw of a widget covered, in its own coordinates.
struct DrawLog {
  std::vector<GdkRectangle> clips;
  static gboolean record(GtkWidget*, cairo_t* cr, gpointer data) {
    GdkRectangle clip{};
    if (gdk_cairo_get_clip_rectangle(cr, &clip)) static_cast<DrawLog*>(data)->clips.push_back(clip);
    return FALSE;
  }
};

TEST(ExposureTest, AWindowGoingAwayOverThePageRedrawsTheWholePage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  Window window({0, 0, 400, 300});
  auto root = std::make_shared<ViewController>();
  window.setRootViewController(root);
  window.makeKeyAndVisible();
  GtkWidget* page = root->view().widget();
  DrawLog log;
  g_signal_connect(page, "draw", G_CALLBACK(DrawLog::record), &log);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !log.clips.empty(); }, 5s)) << "the window was never drawn";
  const int width = gtk_widget_get_allocated_width(page), height = gtk_widget_get_allocated_height(page);
  ASSERT_GT(width, 200);
  ASSERT_GT(height, 150);

  // A small window of ours over the middle of the page, as the leaderboard or an alert is.
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(page), &x, &y);
  GtkWidget* cover = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(cover), 120, 60);
  gtk_window_move(GTK_WINDOW(cover), x + 60, y + 70);
  gtk_widget_show_all(cover);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return gtk_widget_get_mapped(cover) && gtk_widget_get_window(cover); }, 5s));
  dispatch::runMainUntil([] { return false; }, 300ms);  // the page's own drawing done
  log.clips.clear();

  gtk_widget_destroy(cover);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return !log.clips.empty(); }, 5s)) << "nothing was drawn again";
  dispatch::runMainUntil([] { return false; }, 300ms);
  bool whole = false;
  for (const auto& clip : log.clips) whole = whole || (clip.x <= 0 && clip.y <= 0 && clip.width >= width && clip.height >= height);
  EXPECT_TRUE(whole) << "the first redraw covered " << log.clips[0].x << "," << log.clips[0].y << " "
                     << log.clips[0].width << "x" << log.clips[0].height << " of " << width << "x" << height;
  g_signal_handlers_disconnect_by_data(page, &log);
}

}  // namespace
}  // namespace brimvale::uikit
