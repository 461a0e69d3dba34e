#pragma once
// The application object: runs the main loop, owns the key window, tells its delegate and the
// default notification center about the life cycle, and opens URLs with the desktop's handler.
//
// Life cycle on the desktop: the application is active while its window is shown and not
// minimised, whichever window has the keyboard. A desktop window that loses the keyboard stays on
// screen and keeps running (the player sees the game and its banner), and on a display without a
// window manager the keyboard follows the pointer and moves whenever another window maps under it.
//   did finish launching   after the delegate's didFinishLaunching(), before the window shows
//   did become active      when the window is first shown, and when it comes back (after will
//                          enter foreground)
//   will resign active     when the window is minimised or hidden (then did enter background),
//                          and before will terminate
//   will terminate         when the window is closed (or terminate() is called); the loop ends
//   memory warning         GLib's low-memory monitor; also receiveMemoryWarning()
#include <atomic>
#include <cstdint>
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
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "ApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "ApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationWillTerminateNotification =
    "ApplicationWillTerminateNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "ApplicationDidReceiveMemoryWarningNotification";
// A press of the player's in one of the app's windows (a button, a touch or a key), whatever
// widget takes it: someone is there.
inline constexpr const char* kApplicationPlayerDidPressNotification = "ApplicationPlayerDidPressNotification";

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
  // True while the window is minimised or hidden.
  bool isInBackground() const { return background_; }

  // While true the desktop's screen saver and idle sleep are held off (the session's
  // org.freedesktop.ScreenSaver Inhibit over D-Bus; nothing when there is no session bus).
  bool idleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool disabled);
  // Replaces the D-Bus inhibitor (called with the new setting); empty restores it.
  static void setIdleInhibitorForTesting(std::function<void(bool inhibit)> inhibitor);

  // The interface orientations the application supports in `window` (a mask, bit 1 << orientation
  // for the orientations 1 to 4): all four unless set otherwise, since a desktop window takes
  // any shape. Any thread.
  std::uint64_t supportedInterfaceOrientationsForWindow(const Window* window) const;
  void setSupportedInterfaceOrientations(std::uint64_t mask);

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
  // The window was minimised or hidden (true), or came back (false).
  void setShown(bool shown);

  std::unique_ptr<ApplicationDelegate> delegate_;
  std::unique_ptr<Window> window_;
  bool active_ = false;
  bool background_ = false;
  bool idleTimerDisabled_ = false;
  bool statusBarHidden_ = true;
  std::atomic<std::uint64_t> supportedInterfaceOrientations_{30};
  bool terminating_ = false;
  int status_ = 0;
};

// Sets the process's locale: the desktop's language, with numbers that keep a decimal point
// (servers and pages read them), and tells GTK not to set it again. Called by a program's main
// first of all, before any thread starts (changing the locale while other threads format or parse
// text is undefined); applicationMain() leaves the locale alone (GTK does not set it either), so a
// program that does not call this keeps the C locale, numbers and all.
void setProcessLocale();

// Initialises GTK, makes the delegate and then the root view controller (as a storyboard would),
// runs didFinishLaunching, shows a full-screen window with the controller, and runs the main
// loop until the application terminates. Returns the exit status; 1 when there is no display.
int applicationMain(int argc, char** argv,
                    std::function<std::unique_ptr<ApplicationDelegate>()> makeDelegate,
                    std::function<std::shared_ptr<ViewController>()> makeRootController);

}  // namespace brimvale::uikit
