// Modal presentation over a window: appearance callbacks and completions in order, chains,
// and completions that run when nothing can be presented.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::uikit {
namespace {

using namespace std::chrono_literals;

// Each callback adds one line made of the controller's name, the event and any transition flag set
// at that moment, for example "ad will appear (presenting)". Controllers in a test share one log,
// so its order also shows how their callbacks interleave. The log is not owned and must outlive
// the controllers that write to it.
struct Recording : ViewController {
  std::string name;
  std::vector<std::string>* log;
  Recording(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void record(const char* what) {
    log->push_back(name + " " + what + (isBeingPresented() ? " (presenting)" : "") + (isBeingDismissed() ? " (dismissing)" : ""));
  }
  void viewWillAppear(bool) override { record("will appear"); }
  void viewDidAppear(bool) override { record("did appear"); }
  void viewWillDisappear(bool) override { record("will disappear"); }
  void viewDidDisappear(bool) override { record("did disappear"); }
};

class ModalTest : public ::testing::Test {
protected:
  // gtk_init_check returns false where gtk_init would end the process, so a missing display
  // becomes a failed assertion with a message.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  void SetUp() override {
    window.setRootViewController(root);
    window.makeKeyAndVisible();
  }
  // Runs the main loop for up to two seconds until `entry` is the last one logged. An entry
  // followed by another before the check runs is missed, so wait for the final one of a sequence.
  bool waitFor(const std::string& entry) {
    return dispatch::runMainUntil([&] { return !log.empty() && log.back() == entry; }, 2s);
  }
  // Declared first and so destroyed last: the root holds a pointer to the log.
  std::vector<std::string> log;
  Window window{{0, 0, 400, 300}};
  std::shared_ptr<Recording> root = std::make_shared<Recording>("root", &log);
};

TEST_F(ModalTest, PresentAndDismissRunCallbacksThenCompletions) {
  auto ad = std::make_shared<Recording>("ad", &log);
  root->presentViewControllerAnimatedCompletion(ad, true, [&] { log.push_back("presented"); });
  // Only "will appear" has run when the call returns; "did appear" and the completion need the
  // main loop. The comparison covers the whole log, so the root must have logged nothing during
  // setup.
  EXPECT_EQ(log, std::vector<std::string>{"ad will appear (presenting)"});
  EXPECT_TRUE(window.hasLayer(ad->view()));
  EXPECT_EQ(ad->window(), &window);
  EXPECT_EQ(ad->view().frame(), (Rect{0, 0, 400, 300}));
  ASSERT_TRUE(waitFor("presented"));
  EXPECT_EQ(log[1], "ad did appear (presenting)");

  // A second request goes to the top of the chain.
  auto browser = std::make_shared<Recording>("browser", &log);
  root->presentViewControllerAnimatedCompletion(browser, true, [&] { log.push_back("browser presented"); });
  ASSERT_TRUE(waitFor("browser presented"));
  EXPECT_EQ(ad->presentedViewController(), browser.get());
  EXPECT_EQ(browser->presentingViewController(), ad.get());

  // Dismissing the ad takes the browser with it.
  log.clear();
  root->dismissViewControllerAnimatedCompletion(true, [&] { log.push_back("dismissed"); });
  ASSERT_TRUE(waitFor("dismissed"));
  // Both "will" callbacks run from the top of the chain down before either "did" callback, and the
  // completion comes last.
  EXPECT_EQ(log, (std::vector<std::string>{"browser will disappear (dismissing)", "ad will disappear (dismissing)",
                                           "browser did disappear (dismissing)", "ad did disappear (dismissing)",
                                           "dismissed"}));
  EXPECT_FALSE(window.hasLayer(ad->view()));
  EXPECT_FALSE(window.hasLayer(browser->view()));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(ad->presentingViewController(), nullptr);
}

TEST_F(ModalTest, CompletionsRunWhenThereIsNothingToDo) {
  auto stray = std::make_shared<Recording>("stray", &log);
  auto other = std::make_shared<Recording>("other", &log);
  int completions = 0;
  // Completions are counted through the main loop, since callers may wait on them even when no
  // presentation happens. The empty log below shows that none of the three calls started an
  // appearance.
  stray->presentViewControllerAnimatedCompletion(other, true, [&] { ++completions; });  // in no window
  root->dismissViewControllerAnimatedCompletion(true, [&] { ++completions; });          // presents nothing
  root->presentViewControllerAnimatedCompletion(root, true, [&] { ++completions; });    // itself
  EXPECT_TRUE(dispatch::runMainUntil([&] { return completions == 3; }, 2s));
  EXPECT_EQ(log, std::vector<std::string>{});
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ModalTest, APresentedControllerDismissesItselfThroughItsPresenter) {
  auto ad = std::make_shared<Recording>("ad", &log);
  root->presentViewControllerAnimatedCompletion(ad, false, [&] { log.push_back("presented"); });
  ASSERT_TRUE(waitFor("presented"));
  // The ad presents nothing itself, so the request has to end its own presentation by the root.
  ad->dismissViewControllerAnimatedCompletion(false, [&] { log.push_back("dismissed"); });
  ASSERT_TRUE(waitFor("dismissed"));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  // A chain is dismissed at once even while it is still appearing; the presenting controller
  // holds what it presents until then.
  auto again = std::make_shared<Recording>("again", &log);
  auto middle = std::make_shared<Recording>("middle", &log);
  root->presentViewControllerAnimatedCompletion(middle, false, {});
  // No main loop turn separates the two calls, so `middle` must accept a presentation before its
  // own has finished.
  middle->presentViewControllerAnimatedCompletion(again, false, {});
  EXPECT_TRUE(window.hasLayer(again->view()));
  std::weak_ptr<Recording> weakMiddle = middle;
  // Drops the test's own reference, leaving the presentation to keep `middle` alive. `again` stays
  // held here because its view is still looked up after the dismissal.
  middle.reset();
  EXPECT_FALSE(weakMiddle.expired());
  root->dismissViewControllerAnimatedCompletion(false, [&] { log.push_back("all gone"); });
  ASSERT_TRUE(waitFor("all gone"));
  EXPECT_FALSE(window.hasLayer(again->view()));
  EXPECT_TRUE(weakMiddle.expired()) << "released once dismissed";
}

}  // namespace
}  // namespace brimvale::uikit
