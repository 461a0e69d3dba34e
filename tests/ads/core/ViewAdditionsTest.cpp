// The ad code's view helpers: a view pinned to its superview (centred, sized like it, or both)
// keeps that as the superview changes and when it moves into another one; a view without a
// superview is left as it is; and an orientation mask is supported when the application supports
// one of its orientations.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "ads/core/DVAViewAdditions.h"
#include "uikit/Application.h"

namespace brimvale::ads {
namespace {

using uikit::Rect;

class ViewAdditionsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
};

TEST_F(ViewAdditionsTest, APinnedViewFollowsItsSuperview) {
  struct Case {
    const char* name;
    std::function<void(uikit::View&)> pin;
    Rect atFirst;      // in a 300 x 200 superview
    Rect afterResize;  // once it is 100 x 60
  };
  const Case cases[] = {
      {"centred", dva_centerInSuperview, {130, 90, 40, 20}, {30, 20, 40, 20}},
      {"sized", dva_matchSuperviewSize, {5, 7, 300, 200}, {5, 7, 100, 60}},
      {"filling", dva_fillSuperview, {0, 0, 300, 200}, {0, 0, 100, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uikit::View outer(Rect{0, 0, 300, 200}), other(Rect{0, 0, 50, 50});
    uikit::View inner(Rect{5, 7, 40, 20});
    c.pin(inner);
    EXPECT_EQ(inner.frame(), (Rect{5, 7, 40, 20})) << "no superview: nothing to pin to";
    outer.addSubview(inner);
    c.pin(inner);
    EXPECT_EQ(inner.frame(), c.atFirst);
    outer.setFrame(Rect{10, 10, 100, 60});
    EXPECT_EQ(inner.frame(), c.afterResize);
    // Moved into another superview, it keeps its layout there.
    other.addSubview(inner);
    EXPECT_EQ(inner.frame().width, c.name == std::string("centred") ? 40 : 50);
  }
}

TEST_F(ViewAdditionsTest, AnOrientationMaskIsSupportedWhenTheApplicationSupportsOneOfItsOrientations) {
  uikit::View view(Rect{0, 0, 10, 10});
  auto& application = uikit::Application::shared();
  struct Case {
    std::uint64_t application, mask;
    bool supported;
  };
  const Case cases[] = {{30, 6, true}, {30, 24, true}, {6, 24, false}, {6, 8, false}, {24, 8, true}, {30, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.application) + " " + std::to_string(c.mask));
    application.setSupportedInterfaceOrientations(c.application);
    EXPECT_EQ(dva_supportsOrientations(view, c.mask), c.supported);
  }
  application.setSupportedInterfaceOrientations(30);
}

}  // namespace
}  // namespace brimvale::ads
