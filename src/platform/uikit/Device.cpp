/*
 * Answers questions about the machine by asking GDK, uname, UPower and GIO afresh on each call.
 * The battery and URL answers first look for a replacement function, which is shared between
 * threads under one mutex. A source that cannot be reached gives a plain fallback value, not an
 * error.
 */
#include "uikit/Device.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>

#include <mutex>

namespace brimvale::uikit::device {

namespace {
// Guards the two replacement functions below.
std::mutex gMutex;
std::function<Battery()> gBatterySource;
std::function<bool(const std::string&)> gCanOpen;

Battery readUPower() {
  Battery result;
  GError* error = nullptr;
  // Blocks until the bus answers. UPower is not started for this: if it is not running, the proxy
  // may still be made, but its cached properties are null and the result stays unknown.
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, "org.freedesktop.UPower",
      "/org/freedesktop/UPower/devices/DisplayDevice", "org.freedesktop.UPower.Device", nullptr,
      &error);
  if (!proxy) {
    g_clear_error(&error);
    return result;
  }
  GVariant* present = g_dbus_proxy_get_cached_property(proxy, "IsPresent");
  GVariant* percentage = g_dbus_proxy_get_cached_property(proxy, "Percentage");
  GVariant* state = g_dbus_proxy_get_cached_property(proxy, "State");
  if (present && g_variant_get_boolean(present) && percentage && state) {
    // UPower counts from 0 to 100, so 57 becomes 0.57.
    result.level = static_cast<float>(g_variant_get_double(percentage) / 100.0);
    // UPower: 1 charging, 2 discharging, 3 empty, 4 fully charged, 5 pending charge,
    // 6 pending discharge.
    switch (g_variant_get_uint32(state)) {
      case 1:
      case 5: result.state = BatteryState::Charging; break;
      case 2:
      case 3:
      case 6: result.state = BatteryState::Unplugged; break;
      case 4: result.state = BatteryState::Full; break;
      default: result.state = BatteryState::Unknown;
    }
  }
  // Each property read above came with a reference of its own, and some may be null.
  for (GVariant* v : {present, percentage, state})
    if (v) g_variant_unref(v);
  g_object_unref(proxy);
  return result;
}
}  // namespace

double mainScreenScale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some displays, Wayland ones among them, name no primary monitor, so the first one stands in.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor ? gdk_monitor_get_scale_factor(monitor) : 1.0;
}

std::string machine() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.machine;
}

Battery battery() {
  std::function<Battery()> source;
  {
    // Copied under the lock but called after it is released, so a source may itself call
    // setBatterySourceForTesting() without a deadlock.
    std::lock_guard lock(gMutex);
    source = gBatterySource;
  }
  return source ? source() : readUPower();
}

void setBatterySourceForTesting(std::function<Battery()> source) {
  std::lock_guard lock(gMutex);
  gBatterySource = std::move(source);
}

bool canOpenURL(const std::string& url) {
  std::function<bool(const std::string&)> answer;
  {
    std::lock_guard lock(gMutex);
    answer = gCanOpen;
  }
  if (answer) return answer(url);
  // "mailto:x@y" gives "mailto"; text without a scheme gives null, and so false.
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (!app) return false;
  g_object_unref(app);
  return true;
}

void setCanOpenURLForTesting(std::function<bool(const std::string&)> answer) {
  std::lock_guard lock(gMutex);
  gCanOpen = std::move(answer);
}

}  // namespace brimvale::uikit::device
