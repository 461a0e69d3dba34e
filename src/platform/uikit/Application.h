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
