#include "uikit/Application.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::uikit {

namespace {

constexpr guint kFocusSettleMs = 150;

void post(const char* name) {
  foundation::NotificationCenter::defaultCenter().post(name, &Application::shared());
}

}  // namespace

Application& Application::shared() {
  static Application* application = new Application();  // lives for the whole process
  return *application;
}

bool Application::openURL(const std::string& url) {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return launched;
}

void Application::setActive(bool active) {
  if (active == active_ || terminating_) return;
  active_ = active;
  if (active) {
    if (delegate_) delegate_->didBecomeActive();
    post(kApplicationDidBecomeActiveNotification);
  } else {
    if (delegate_) delegate_->willResignActive();
    post(kApplicationWillResignActiveNotification);
  }
}

void Application::receiveMemoryWarning() {
  if (delegate_) delegate_->didReceiveMemoryWarning();
  post(kApplicationDidReceiveMemoryWarningNotification);
  if (window_ && window_->rootViewController()) {
    window_->rootViewController()->didReceiveMemoryWarning();
  }
}

void Application::terminate(int status) {
  if (terminating_) return;
  setActive(false);
  terminating_ = true;
  status_ = status;
  if (delegate_) delegate_->willTerminate();
  post(kApplicationWillTerminateNotification);
  if (gtk_main_level() > 0) gtk_main_quit();
}

int applicationMain(int argc, char** argv,
                    std::function<std::unique_ptr<ApplicationDelegate>()> makeDelegate,
                    std::function<std::shared_ptr<ViewController>()> makeRootController) {
  if (!gtk_init_check(&argc, &argv)) {
    foundation::log::error("cannot open a display (set DISPLAY, or run under xvfb-run)");
    return 1;
  }
  Application& app = Application::shared();
  app.delegate_ = makeDelegate ? makeDelegate() : std::make_unique<ApplicationDelegate>();
  app.window_ = std::make_unique<Window>(Window::mainScreenBounds());
  app.window_->setRootViewController(makeRootController ? makeRootController() : nullptr);

  GtkWidget* window = GTK_WIDGET(app.window_->native());
  // Focus often bounces while a window maps or is raised; the active state follows the window's
  // focus once it has been steady for a moment.
  auto focusChanged = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
    Application& app = Application::shared();
    if (app.focusTimer_) g_source_remove(app.focusTimer_);
    app.focusTimer_ = g_timeout_add(kFocusSettleMs, +[](gpointer) -> gboolean {
      Application& app = Application::shared();
      app.focusTimer_ = 0;
      if (app.window_) app.setActive(gtk_window_is_active(app.window_->native()));
      return G_SOURCE_REMOVE;
    }, nullptr);
    return FALSE;
  };
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focusChanged), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(focusChanged), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     Application::shared().terminate(0);
                     return TRUE;  // the window goes when the application does
                   }),
                   nullptr);

  // A desktop session ends applications with SIGTERM (and a terminal with SIGINT): close the
  // same way as the window's close button, so what the application keeps is written first.
  auto quitOnSignal = +[](gpointer) -> gboolean {
    Application::shared().terminate(0);
    return G_SOURCE_CONTINUE;
  };
  guint termSource = g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
  guint intSource = g_unix_signal_add(SIGINT, quitOnSignal, nullptr);

  GMemoryMonitor* monitor = g_memory_monitor_dup_default();
  if (monitor) {
    g_signal_connect(monitor, "low-memory-warning",
                     G_CALLBACK(+[](GMemoryMonitor*, GMemoryMonitorWarningLevel, gpointer) {
                       Application::shared().receiveMemoryWarning();
                     }),
                     nullptr);
  }

  app.delegate_->didFinishLaunching();
  post(kApplicationDidFinishLaunchingNotification);
  app.window_->makeKeyAndVisible();
  app.setActive(true);

  if (!app.terminating_) gtk_main();
  g_source_remove(termSource);
  g_source_remove(intSource);
  if (app.focusTimer_) g_source_remove(app.focusTimer_);
  app.focusTimer_ = 0;

  if (monitor) {
    g_signal_handlers_disconnect_matched(monitor, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         nullptr);
    g_object_unref(monitor);
  }
  app.window_.reset();
  app.delegate_.reset();
  return app.status_;
}

}  // namespace brimvale::uikit
