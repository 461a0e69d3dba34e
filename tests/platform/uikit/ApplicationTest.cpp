#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "uikit/Application.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::uikit {
namespace {

std::vector<std::string> calls;

class RecordingDelegate : public ApplicationDelegate {
public:
  bool didFinishLaunching() override {
    calls.push_back("delegate:didFinishLaunching");
    // Once the window has settled: a memory warning, then the end of the application.
    g_timeout_add(600, +[](gpointer) -> gboolean {
      Application::shared().receiveMemoryWarning();
      Application::shared().terminate(3);
      return G_SOURCE_REMOVE;
    }, nullptr);
    return true;
  }
  void didBecomeActive() override { calls.push_back("delegate:didBecomeActive"); }
  void willResignActive() override { calls.push_back("delegate:willResignActive"); }
  void willTerminate() override { calls.push_back("delegate:willTerminate"); }
  void didReceiveMemoryWarning() override { calls.push_back("delegate:didReceiveMemoryWarning"); }
};

class RecordingController : public ViewController {
public:
  void viewDidLoad() override {
    calls.push_back("controller:viewDidLoad");
    EXPECT_EQ(view().frame(), (Rect{0, 0, window()->bounds().width, window()->bounds().height}));
  }
  void didReceiveMemoryWarning() override { calls.push_back("controller:didReceiveMemoryWarning"); }
};

TEST(Application, LifeCycleReachesDelegateNotificationsAndRootController) {
  auto& center = foundation::NotificationCenter::defaultCenter();
  std::vector<foundation::ObserverToken> tokens;
  for (const char* name :
       {kApplicationDidFinishLaunchingNotification, kApplicationDidBecomeActiveNotification,
        kApplicationWillResignActiveNotification, kApplicationWillTerminateNotification,
        kApplicationDidReceiveMemoryWarningNotification}) {
    tokens.push_back(center.addObserver(name, [](const foundation::Notification& n) {
      calls.push_back("posted:" + n.name);
    }));
  }
  char arg0[] = "uikit-test";
  char* argv[] = {arg0, nullptr};
  int status = applicationMain(
      1, argv, [] { return std::make_unique<RecordingDelegate>(); },
      [] { return std::make_shared<RecordingController>(); });
  for (auto t : tokens) center.removeObserver(t);

  EXPECT_EQ(status, 3);
  // Other tests' windows may share the display and take the focus for a while, so the focus
  // changes are checked apart from the rest: they alternate, starting with becoming active and
  // ending with resigning (termination resigns an active application), each delegate call
  // followed by its notification. Mapping the window bounces its focus; that alone must not make
  // the application active twice in a row.
  std::vector<std::string> focus, rest;
  for (const auto& c : calls) (c.find("Active") != std::string::npos ? focus : rest).push_back(c);
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "delegate:didFinishLaunching",
                      "posted:ApplicationDidFinishLaunchingNotification",
                      "controller:viewDidLoad",
                      "delegate:didReceiveMemoryWarning",
                      "posted:ApplicationDidReceiveMemoryWarningNotification",
                      "controller:didReceiveMemoryWarning",
                      "delegate:willTerminate",
                      "posted:ApplicationWillTerminateNotification",
                  }));
  ASSERT_FALSE(focus.empty());
  ASSERT_EQ(focus.size() % 4, 0u) << ::testing::PrintToString(focus);
  for (std::size_t i = 0; i < focus.size(); i += 4) {
    EXPECT_EQ(focus[i], "delegate:didBecomeActive");
    EXPECT_EQ(focus[i + 1], "posted:ApplicationDidBecomeActiveNotification");
    EXPECT_EQ(focus[i + 2], "delegate:willResignActive");
    EXPECT_EQ(focus[i + 3], "posted:ApplicationWillResignActiveNotification");
  }
  // Becoming active comes after the controller's view is loaded; the last resignation comes
  // before termination.
  auto at = [&](const std::string& what, bool last = false) {
    auto it = last ? std::find(calls.rbegin(), calls.rend(), what).base() - 1
                   : std::find(calls.begin(), calls.end(), what);
    return it - calls.begin();
  };
  EXPECT_LT(at("controller:viewDidLoad"), at("delegate:didBecomeActive"));
  EXPECT_LT(at("delegate:willResignActive", true), at("delegate:willTerminate"));
  EXPECT_EQ(Application::shared().keyWindow(), nullptr) << "the window goes with the loop";
}

}  // namespace
}  // namespace brimvale::uikit
