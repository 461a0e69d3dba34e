#include "uikit/Application.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <csignal>
#include <string>

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::uikit {

namespace {

void post(const char* name) {
  foundation::NotificationCenter::defaultCenter().post(name, foundation::applicationSender());
}

std::function<void(bool)>& idleInhibitorForTesting() {
  static std::function<void(bool)> inhibitor;
  return inhibitor;
}

// The session's screen saver service: Inhibit answers a cookie that UnInhibit gives back. Calls
// are asynchronous and one at a time; the held state then catches up with the wanted one.
struct ScreenSaverInhibitor {
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  bool calling = false;
  bool unavailable = false;  // no session bus, or no screen saver service on it
  bool wanted = false;
  guint32 cookie = 0;  // 0: nothing held
};

ScreenSaverInhibitor& screenSaver() {
  static ScreenSaverInhibitor* inhibitor = new ScreenSaverInhibitor();  // lives for the process
  return *inhibitor;
}

void updateScreenSaver() {
  ScreenSaverInhibitor& s = screenSaver();
  if (s.connecting || s.calling || s.unavailable || s.wanted == (s.cookie != 0)) return;
  if (!s.bus) {
    // Without an address GLib would try to launch a bus of its own; there is then no session.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
      s.unavailable = true;
      return;
    }
    s.connecting = true;
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer) {
          ScreenSaverInhibitor& s = screenSaver();
          s.connecting = false;
          s.bus = g_bus_get_finish(result, nullptr);
          if (!s.bus) s.unavailable = true;
          updateScreenSaver();
        },
        nullptr);
    return;
  }
  s.calling = true;
  auto done = +[](GObject* source, GAsyncResult* result, gpointer inhibiting) {
    ScreenSaverInhibitor& s = screenSaver();
    s.calling = false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (inhibiting) {
      if (reply) g_variant_get(reply, "(u)", &s.cookie);
      if (error) {
        foundation::log::error(std::string("cannot keep the screen awake: ") + error->message);
        s.unavailable = true;
      }
    } else {
      s.cookie = 0;  // also when the service is gone: nothing is held any more
    }
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    updateScreenSaver();
  };
  const char* name = "org.freedesktop.ScreenSaver";
  if (s.wanted) {
    const char* application = g_get_prgname() ? g_get_prgname() : "brimvale";
    g_dbus_connection_call(s.bus, name, "/org/freedesktop/ScreenSaver", name, "Inhibit",
                           g_variant_new("(ss)", application, "Full-screen content is showing"),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, done,
                           GINT_TO_POINTER(1));
  } else {
    g_dbus_connection_call(s.bus, name, "/org/freedesktop/ScreenSaver", name, "UnInhibit",
                           g_variant_new("(u)", s.cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                           nullptr, done, nullptr);
  }
}

}  // namespace

void Application::setIdleInhibitorForTesting(std::function<void(bool)> inhibitor) {
  idleInhibitorForTesting() = std::move(inhibitor);
}

void Application::setIdleTimerDisabled(bool disabled) {
  if (disabled == idleTimerDisabled_) return;
  idleTimerDisabled_ = disabled;
  if (idleInhibitorForTesting()) {
    idleInhibitorForTesting()(disabled);
    return;
  }
  screenSaver().wanted = disabled;
  updateScreenSaver();
}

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

void Application::setShown(bool shown) {
  if (shown == !background_ || terminating_) return;
  if (!shown) {
    setActive(false);
    background_ = true;
    if (delegate_) delegate_->didEnterBackground();
    post(kApplicationDidEnterBackgroundNotification);
  } else {
    if (delegate_) delegate_->willEnterForeground();
    post(kApplicationWillEnterForegroundNotification);
    background_ = false;
    setActive(true);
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

void setProcessLocale() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  gtk_disable_setlocale();
}

int applicationMain(int argc, char** argv,
                    std::function<std::unique_ptr<ApplicationDelegate>()> makeDelegate,
                    std::function<std::shared_ptr<ViewController>()> makeRootController) {
  // The locale stays as main set it: GTK would take the desktop's, numbers and all (a decimal
  // comma in what servers and pages read), for a program that did not call setProcessLocale().
  gtk_disable_setlocale();
  if (!gtk_init_check(&argc, &argv)) {
    foundation::log::error("cannot open a display (set DISPLAY, or run under xvfb-run)");
    return 1;
  }
  Application& app = Application::shared();
  app.delegate_ = makeDelegate ? makeDelegate() : std::make_unique<ApplicationDelegate>();
  app.window_ = std::make_unique<Window>(Window::mainScreenBounds());
  app.window_->setRootViewController(makeRootController ? makeRootController() : nullptr);

  GtkWidget* window = GTK_WIDGET(app.window_->native());
  // Minimised or hidden sends the application to the background; shown again brings it back.
  // The keyboard focus plays no part (see Application.h).
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer) {
                     constexpr int hidden = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
                     if (event->changed_mask & hidden) Application::shared().setShown(!(event->new_window_state & hidden));
                     return FALSE;
                   }),
                   nullptr);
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

  if (monitor) {
    g_signal_handlers_disconnect_matched(monitor, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         nullptr);
    g_object_unref(monitor);
  }
  app.window_.reset();
  app.delegate_.reset();
  return app.status_;
}

std::uint64_t Application::supportedInterfaceOrientationsForWindow(const Window*) const {
  return supportedInterfaceOrientations_.load();
}

void Application::setSupportedInterfaceOrientations(std::uint64_t mask) { supportedInterfaceOrientations_ = mask; }

}  // namespace brimvale::uikit
