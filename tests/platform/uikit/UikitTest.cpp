/*
 * Drives views, alerts, view controllers and the shared application through their own calls and
 * compares the outcome with what GTK holds. The view tests read position, size and parent from the
 * widgets as well as from the views, so both trees must stay in step. The alert tests answer a
 * dialog through GTK's response signal and through the alert's own tap calls, with the button's
 * index as the response id. The last tests use process-wide objects, so an observer registered
 * there has to be removed before the locals it captures go away.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "uikit/Alert.h"
#include "uikit/Application.h"
#include "uikit/View.h"
#include "uikit/ViewController.h"

namespace brimvale::uikit {
namespace {

class UikitTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
};

struct Placement {
  int x, y, width, height;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The child's widget must already sit directly in the parent's, because x and y are properties of
// that pairing. The size is the requested one, not the allocated one, so no window has to be shown
// or laid out first.
Placement placementOf(View& parent, View& child) {
  Placement p{};
  gtk_container_child_get(GTK_CONTAINER(parent.widget()), child.widget(), "x", &p.x, "y", &p.y,
                          nullptr);
  gtk_widget_get_size_request(child.widget(), &p.width, &p.height);
  return p;
}

TEST_F(UikitTest, SubviewsSitAtTheirFramesAndFollowChanges) {
  View root({0, 0, 800, 600});
  View page({0, 0, 800, 600});
  View strip({0, 0, 320, 50});
  root.addSubview(page);
  root.addSubview(strip);
  EXPECT_EQ(placementOf(root, page), (Placement{0, 0, 800, 600}));
  EXPECT_EQ(placementOf(root, strip), (Placement{0, 0, 320, 50}));

  // Moves the page below a strip of 55: 55 + 545 still ends at 600. Changing a frame must neither
  // reparent the widget nor reorder the subviews, which stay in the order they were added.
  page.setFrame({0, 55, 800, 545});
  EXPECT_EQ(placementOf(root, page), (Placement{0, 55, 800, 545}));
  EXPECT_EQ(page.frame(), (Rect{0, 55, 800, 545}));
  EXPECT_EQ(gtk_widget_get_parent(page.widget()), root.widget());
  EXPECT_EQ(root.subviews(), (std::vector<View*>{&page, &strip}));
}

TEST_F(UikitTest, TreeMembershipFollowsAddMoveAndRemove) {
  View root, middle, leaf, stranger;
  root.addSubview(middle);
  middle.addSubview(leaf);
  struct Case {
    const View* view;
    const View* ancestor;
    bool expected;
  } cases[] = {
      {&leaf, &root, true},
      {&leaf, &middle, true},
      {&leaf, &leaf, true},
      {&root, &leaf, false},
      {&stranger, &root, false},
      {&middle, &stranger, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.view->isDescendantOfView(*c.ancestor), c.expected);

  root.addSubview(leaf);  // moves: a view has one superview
  EXPECT_EQ(leaf.superview(), &root);
  EXPECT_TRUE(middle.subviews().empty());
  EXPECT_EQ(gtk_widget_get_parent(leaf.widget()), root.widget());

  leaf.removeFromSuperview();
  EXPECT_EQ(leaf.superview(), nullptr);
  EXPECT_FALSE(leaf.isDescendantOfView(root));
  EXPECT_EQ(gtk_widget_get_parent(leaf.widget()), nullptr);
  leaf.removeFromSuperview();  // a second removal is harmless

  {
    // Its destructor has to take it out of the root, or the root would keep a pointer to a dead
    // view. The count of 2 is `middle` and `temporary`, since `leaf` has just been removed.
    View temporary;
    root.addSubview(temporary);
    EXPECT_EQ(root.subviews().size(), 2u);
  }
  EXPECT_EQ(root.subviews(), (std::vector<View*>{&middle}));
}

std::vector<std::string> buttonLabels(GtkWidget* dialog) {
  // The label of the button that answers each response id, from 0 up.
  std::vector<std::string> labels;
  // Stops at the first id without a button, so a gap in the ids would cut the list short and fail
  // the comparison.
  for (int i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
    if (!button) return labels;
    labels.push_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
}

TEST_F(UikitTest, AlertShowsButtonsInOrderAndRunsTheChosenHandlerOnce) {
  std::vector<std::string> ran;
  std::vector<std::size_t> observed;
  std::weak_ptr<AlertController> weak;
  {
    // The only strong reference in the test ends with this block, so locking the weak pointer
    // afterwards succeeds only if presenting the alert keeps it alive.
    auto alert = AlertController::alertControllerWithTitle("警告", "未登录GameCenter");
    alert->addAction({"去好评", AlertActionStyle::Default, [&](const AlertAction& a) { ran.push_back(a.title); }});
    alert->addAction({"送也不要", AlertActionStyle::Cancel, [&](const AlertAction& a) { ran.push_back(a.title); }});
    alert->setAnswerObserver([&](const AlertController&, std::size_t i) { observed.push_back(i); });
    EXPECT_FALSE(alert->tap(0)) << "not presented yet";
    alert->present(nullptr);
    weak = alert;
  }
  auto alert = weak.lock();
  ASSERT_TRUE(alert) << "a presented alert keeps itself alive";
  ASSERT_TRUE(alert->isPresented());
  EXPECT_EQ(buttonLabels(alert->dialog()), (std::vector<std::string>{"去好评", "送也不要"}));
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get returns newly allocated copies of string properties, which is why both are freed
  // below.
  g_object_get(alert->dialog(), "text", &text, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(text, "警告");
  EXPECT_STREQ(secondary, "未登录GameCenter");
  g_free(text);
  g_free(secondary);

  // A click on the second button, the way GTK reports it.
  gtk_dialog_response(GTK_DIALOG(alert->dialog()), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"送也不要"}));
  EXPECT_EQ(observed, (std::vector<std::size_t>{1}));
  EXPECT_FALSE(alert->isPresented());
  EXPECT_FALSE(alert->tap(0)) << "an answered alert cannot be answered again";
  EXPECT_EQ(ran.size(), 1u);
  // The lock above made the test an owner again; without this reset the weak pointer could not
  // expire.
  alert.reset();
  EXPECT_TRUE(weak.expired()) << "the answered alert is released";
}

TEST_F(UikitTest, AlertIgnoresWindowCloseAndUnknownButtons) {
  int handled = 0;
  auto alert = AlertController::alertControllerWithTitle(std::nullopt, std::nullopt);
  alert->addAction({"好", AlertActionStyle::Cancel, [&](const AlertAction&) { ++handled; }});
  alert->present(nullptr);
  // Closing the window sends a negative response id, which matches no button index, so the alert
  // must stay up and run no handler.
  gtk_dialog_response(GTK_DIALOG(alert->dialog()), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_TRUE(alert->isPresented());
  // "Cancel" is the action's style, not its title, and index 5 lies beyond the single button. Both
  // calls must report false and leave the alert open for the valid tap below.
  EXPECT_FALSE(alert->tapButtonTitled("Cancel"));
  EXPECT_FALSE(alert->tap(5));
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(alert->tapButtonTitled("好"));
  EXPECT_EQ(handled, 1);
}

class CountingController : public ViewController {
public:
  void viewDidLoad() override { ++loads; }
  void didReceiveMemoryWarning() override { ++warnings; }
  int loads = 0;
  int warnings = 0;
};

TEST_F(UikitTest, ControllerLoadsItsViewOnceAtScreenSize) {
  CountingController controller;
  EXPECT_FALSE(controller.isViewLoaded());
  View& view = controller.view();
  // A second access must reuse the loaded view, leaving the count at 1. The size is checked only
  // as positive because it depends on the screen.
  controller.view();
  EXPECT_EQ(controller.loads, 1);
  EXPECT_GT(view.frame().width, 0);
  EXPECT_GT(view.frame().height, 0);
  EXPECT_EQ(view.frame().x, 0);
}

TEST_F(UikitTest, MemoryWarningIsPostedAsANotification) {
  int posted = 0;
  auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      kApplicationDidReceiveMemoryWarningNotification, [&](const foundation::Notification&) { ++posted; });
  // Delivery has to happen inside this call: the observer is removed right after it, without the
  // main loop running in between.
  Application::shared().receiveMemoryWarning();
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(posted, 1);
}

TEST_F(UikitTest, OpeningAUrlNobodyHandlesFails) {
  EXPECT_FALSE(Application::shared().openURL("brimvale-no-such-scheme://nothing"));
}

}  // namespace
}  // namespace brimvale::uikit
