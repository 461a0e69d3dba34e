#include <gtest/gtest.h>
#include <gtk/gtk.h>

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
  // Mapping the window bounces its focus; the application still becomes active only once.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "delegate:didFinishLaunching",
                       "posted:ApplicationDidFinishLaunchingNotification",
                       "controller:viewDidLoad",
                       "delegate:didBecomeActive",
                       "posted:ApplicationDidBecomeActiveNotification",
                       "delegate:didReceiveMemoryWarning",
                       "posted:ApplicationDidReceiveMemoryWarningNotification",
                       "controller:didReceiveMemoryWarning",
                       "delegate:willResignActive",
                       "posted:ApplicationWillResignActiveNotification",
                       "delegate:willTerminate",
                       "posted:ApplicationWillTerminateNotification",
                   }));
  EXPECT_EQ(Application::shared().keyWindow(), nullptr) << "the window goes with the loop";
}

}  // namespace
}  // namespace brimvale::uikit
