#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "support/Process.h"
#include "uikit/Application.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::uikit {
namespace {

std::vector<std::string> calls;
bool focusLeft = false;  // the application's window was seen without the keyboard

GtkWidget* keyWindowWidget() { return GTK_WIDGET(Application::shared().keyWindow()->native()); }

// Steps of the run, each taken once the one before has shown its effect (checked every 50 ms):
// another window takes the keyboard, the window is hidden, shown again, then a memory warning
// and the end.
gboolean step(gpointer) {
  static int stage = 0;
  static int ticks = 0;
  static GtkWidget* other = nullptr;
  Application& app = Application::shared();
  ++ticks;
  switch (stage) {
    case 0:  // shown and active: another full-screen window maps over it and takes the keyboard
      if (!app.isActive() || !gtk_widget_get_mapped(keyWindowWidget())) return G_SOURCE_CONTINUE;
      calls.push_back("step:another window");
      other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(other), 1280, 800);
      gtk_widget_show(other);
      gtk_window_present(GTK_WINDOW(other));
      stage = 1;
      ticks = 0;
      return G_SOURCE_CONTINUE;
    case 1:  // the keyboard left (or 3 s passed); then 0.5 s more for any focus handling
      if (!gtk_window_is_active(GTK_WINDOW(keyWindowWidget()))) focusLeft = true;
      if ((!focusLeft && ticks < 60) || ticks < 10) return G_SOURCE_CONTINUE;
      gtk_widget_destroy(other);
      calls.push_back("step:hide");
      gtk_widget_hide(keyWindowWidget());
      stage = 2;
      return G_SOURCE_CONTINUE;
    case 2:
      if (!app.isInBackground()) return G_SOURCE_CONTINUE;
      calls.push_back("step:show");
      gtk_widget_show(keyWindowWidget());
      stage = 3;
      return G_SOURCE_CONTINUE;
    default:
      if (!app.isActive()) return G_SOURCE_CONTINUE;
      app.receiveMemoryWarning();
      app.terminate(3);
      return G_SOURCE_REMOVE;
  }
}

class RecordingDelegate : public ApplicationDelegate {
public:
  bool didFinishLaunching() override {
    calls.push_back("delegate:didFinishLaunching");
    g_timeout_add(50, step, nullptr);
    return true;
  }
  void didBecomeActive() override { calls.push_back("delegate:didBecomeActive"); }
  void willResignActive() override { calls.push_back("delegate:willResignActive"); }
  void didEnterBackground() override { calls.push_back("delegate:didEnterBackground"); }
  void willEnterForeground() override { calls.push_back("delegate:willEnterForeground"); }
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
        kApplicationWillResignActiveNotification, kApplicationDidEnterBackgroundNotification,
        kApplicationWillEnterForegroundNotification, kApplicationWillTerminateNotification,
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
  // Active while the window is shown, whoever has the keyboard: another window taking it changes
  // nothing; hiding the window resigns and goes to the background, showing it comes back.
  EXPECT_TRUE(focusLeft) << "the window never lost the keyboard, so that step proved nothing";
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "delegate:didFinishLaunching",
                       "posted:ApplicationDidFinishLaunchingNotification",
                       "controller:viewDidLoad",
                       "delegate:didBecomeActive",
                       "posted:ApplicationDidBecomeActiveNotification",
                       "step:another window",
                       "step:hide",
                       "delegate:willResignActive",
                       "posted:ApplicationWillResignActiveNotification",
                       "delegate:didEnterBackground",
                       "posted:ApplicationDidEnterBackgroundNotification",
                       "step:show",
                       "delegate:willEnterForeground",
                       "posted:ApplicationWillEnterForegroundNotification",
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

// The locale as main left it (here the C locale a program starts with), seen once the application
// has started: GTK does not set it from the environment, which names a locale of its own.
int localeKeptThroughLaunch() {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  static std::string before, launched;
  before = std::setlocale(LC_ALL, nullptr);
  class Delegate : public ApplicationDelegate {
  public:
    bool didFinishLaunching() override {
      launched = std::setlocale(LC_ALL, nullptr);
      g_idle_add(
          +[](gpointer) {
            Application::shared().terminate(0);
            return G_SOURCE_REMOVE;
          },
          nullptr);
      return true;
    }
  };
  char arg0[] = "uikit-test";
  char* argv[] = {arg0, nullptr};
  if (applicationMain(
          1, argv, [] { return std::make_unique<Delegate>(); }, nullptr) != 0) return 2;
  if (launched != before) {
    std::fprintf(stderr, "the locale was %s and became %s\n", before.c_str(), launched.c_str());
    return 1;
  }
  return 0;
}

// Its statement runs in this program started again for this test alone (as every death test's
// does), in which GTK starts for the first time, as in an application.
TEST(ApplicationDeathTest, KeepsTheLocaleMainSet) {
  EXPECT_EXIT(brimvale::testing::exitWith(localeKeptThroughLaunch()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimvale::uikit
