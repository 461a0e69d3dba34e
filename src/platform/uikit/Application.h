#pragma once
// The application object: runs the main loop, owns the key window, tells its delegate and the
// default notification center about the life cycle, and opens URLs with the desktop's handler.
//
// Life cycle on the desktop:
//   did finish launching   after the delegate's didFinishLaunching(), before the window shows
//   did become active      when the window is first shown, and whenever it gets the focus back
//   will resign active     when the window loses the focus
//   (focus changes count once they have been steady for 150 ms: mapping a window bounces it)
//   will terminate         when the window is closed (or terminate() is called); the loop ends
//   memory warning         GLib's low-memory monitor; also receiveMemoryWarning()
#include <functional>
#include <memory>
#include <string>

namespace brimvale::uikit {

class ViewController;
class Window;

inline constexpr const char* kApplicationDidFinishLaunchingNotification =
    "ApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillResignActiveNotification =
    "ApplicationWillResignActiveNotification";
// A desktop window is never sent to the background, so nothing posts this yet; observers that
// re-check their state on a return to the front listen to it.
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification =
    "ApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "ApplicationDidReceiveMemoryWarningNotification";

class ApplicationDelegate {
public:
  virtual ~ApplicationDelegate() = default;
  virtual bool didFinishLaunching() { return true; }
  virtual void willResignActive() {}
  virtual void didEnterBackground() {}
  virtual void willEnterForeground() {}
  virtual void didBecomeActive() {}
  virtual void willTerminate() {}
  virtual void didReceiveMemoryWarning() {}
};

class Application {
public:
  static Application& shared();

  // Hands the URL to the desktop's default handler for its scheme; false when none took it.
  bool openURL(const std::string& url);

  ApplicationDelegate* delegate() const { return delegate_.get(); }
  Window* keyWindow() const { return window_.get(); }
  bool isActive() const { return active_; }

  // While true the desktop's screen saver and idle sleep are held off (the session's
  // org.freedesktop.ScreenSaver Inhibit over D-Bus; nothing when there is no session bus).
  bool idleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool disabled);
  // Replaces the D-Bus inhibitor (called with the new setting); empty restores it.
  static void setIdleInhibitorForTesting(std::function<void(bool inhibit)> inhibitor);

  // The window is full screen and has no status bar; the flag is kept so that code hiding the
  // bar for a while can put back what it found.
  bool statusBarHidden() const { return statusBarHidden_; }
  void setStatusBarHidden(bool hidden) { statusBarHidden_ = hidden; }

  // Delivers a memory warning: the delegate, the notification, then the root view controller.
  void receiveMemoryWarning();
  // Sends will-terminate and ends the main loop; applicationMain() then returns `status`.
  void terminate(int status = 0);

private:
  friend int applicationMain(int, char**, std::function<std::unique_ptr<ApplicationDelegate>()>,
                             std::function<std::shared_ptr<ViewController>()>);
  Application() = default;
  void setActive(bool active);

  std::unique_ptr<ApplicationDelegate> delegate_;
  std::unique_ptr<Window> window_;
  bool active_ = false;
  bool idleTimerDisabled_ = false;
  bool statusBarHidden_ = true;
  unsigned focusTimer_ = 0;
  bool terminating_ = false;
  int status_ = 0;
};

// Initialises GTK, makes the delegate and then the root view controller (as a storyboard would),
// runs didFinishLaunching, shows a full-screen window with the controller, and runs the main
// loop until the application terminates. Returns the exit status; 1 when there is no display.
int applicationMain(int argc, char** argv,
                    std::function<std::unique_ptr<ApplicationDelegate>()> makeDelegate,
                    std::function<std::shared_ptr<ViewController>()> makeRootController);

}  // namespace brimvale::uikit
