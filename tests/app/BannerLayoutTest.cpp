/*
 * Checks that placing a banner shrinks the page below it, that placing it twice changes nothing,
 * and that removal restores the layout so it can be placed again.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/BannerLayout.h"

namespace brimvale::app {
namespace {

using uikit::Rect;
using uikit::View;

TEST(BannerLayout, LoadedPlacesTheStripOnceAndMemoryWarningUndoesIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  View root({0, 0, 1280, 800});
  View page({0, 0, 1280, 800});
  View banner({0, 0, 320, 50});
  root.addSubview(page);

  EXPECT_TRUE(placeBanner(root, page, banner));
  // The page gives up 55 units at the top and keeps its bottom edge: 800 - 55 = 745.
  EXPECT_EQ(page.frame(), (Rect{0, 55, 1280, 745}));
  EXPECT_EQ(banner.superview(), &root);
  EXPECT_EQ(banner.frame(), (Rect{0, 0, 320, 50})) << "the banner keeps the frame it was made with";

  // An odd frame makes any second layout visible, since placing again would overwrite it.
  page.setFrame({0, 0, 10, 10});
  EXPECT_FALSE(placeBanner(root, page, banner)) << "a second \"loaded\" does nothing";
  EXPECT_EQ(page.frame(), (Rect{0, 0, 10, 10}));
  EXPECT_EQ(root.subviews().size(), 2u);

  removeBanner(root, page, banner);
  EXPECT_EQ(page.frame(), (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(banner.superview(), nullptr);
  EXPECT_FALSE(banner.isDescendantOfView(root));

  EXPECT_TRUE(placeBanner(root, page, banner)) << "the next \"loaded\" brings it back";
  EXPECT_EQ(page.frame(), (Rect{0, 55, 1280, 745}));
  EXPECT_TRUE(banner.isDescendantOfView(root));
}

}  // namespace
}  // namespace brimvale::app
