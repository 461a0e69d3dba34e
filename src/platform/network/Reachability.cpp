/*
 * Reads reachability flags from an installed source or from GLib's monitor, and tells observers
 * about changes. The monitor's signal and direct calls both go through notifyChanged(), which
 * queues a main-queue task that reads the flags afresh and calls the observers still registered.
 * One mutex guards the shared state; it is released before a source or an observer runs, so these
 * may call back into the class.
 */
#include "network/Reachability.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>

#include "dispatch/Dispatch.h"

namespace brimvale::network {
namespace {

struct State {
  std::mutex mutex;
  Reachability::Source source;
  std::map<Reachability::Token, std::shared_ptr<Reachability::Observer>> observers;
  Reachability::Token nextToken = 1;
  bool monitorConnected = false;
};

State& state() {
  static auto* s = new State;  // process-wide, never destroyed (observers may outlive statics)
  return *s;
}

// An available metered network gives 2 | 262144 = 262146. An available one behind a portal gives 2
// | 4 = 6, which isConnected() rejects.
std::optional<Flags> systemFlags() {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  if (!monitor) return std::nullopt;
  Flags flags = 0;
  if (g_network_monitor_get_network_available(monitor)) flags |= kFlagReachable;
  if (g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_PORTAL)
    flags |= kFlagConnectionRequired;
  if (g_network_monitor_get_network_metered(monitor)) flags |= kFlagIsWWAN;
  return flags;
}

void onNetworkChanged(GNetworkMonitor*, gboolean, gpointer) { Reachability::notifyChanged(); }

// Connects to the system monitor's change signal once, on the main thread (GLib emits it in the
// default main context).
void connectMonitorOnce() {
  {
    std::lock_guard lock(state().mutex);
    if (state().monitorConnected) return;
    // Set before the task is queued, so a second caller arriving meanwhile does not connect the
    // signal again and double the notifications.
    state().monitorConnected = true;
  }
  dispatch::main().async([] {
    if (GNetworkMonitor* monitor = g_network_monitor_get_default())
      g_signal_connect(monitor, "network-changed", G_CALLBACK(onNetworkChanged), nullptr);
  });
}

}  // namespace

std::optional<Flags> Reachability::flags() {
  Source source;
  {
    std::lock_guard lock(state().mutex);
    source = state().source;
  }
  return source ? source() : systemFlags();
}

bool Reachability::isConnected(std::optional<Flags> flags) {
  return flags && (*flags & kFlagReachable) && !(*flags & kFlagConnectionRequired);
}

bool Reachability::isConnectedToNetwork() { return isConnected(flags()); }

void Reachability::setSourceForTesting(Source source) {
  std::lock_guard lock(state().mutex);
  state().source = std::move(source);
}

Reachability::Token Reachability::addObserver(Observer observer) {
  Token token;
  {
    std::lock_guard lock(state().mutex);
    token = state().nextToken++;
    state().observers[token] = std::make_shared<Observer>(std::move(observer));
  }
  // Called after the lock is released, because it takes the same non-recursive mutex.
  connectMonitorOnce();
  return token;
}

void Reachability::removeObserver(Token token) {
  std::lock_guard lock(state().mutex);
  state().observers.erase(token);
}

void Reachability::notifyChanged() {
  dispatch::main().async([] {
    const std::optional<Flags> now = flags();
    std::map<Token, std::shared_ptr<Observer>> observers;
    {
      std::lock_guard lock(state().mutex);
      observers = state().observers;
    }
    for (auto& [token, observer] : observers) {
      bool stillThere;
      {
        std::lock_guard lock(state().mutex);
        // Looked up again before each call, since an earlier observer in this round may have
        // removed this one. The copied shared_ptr keeps a callable alive even while it removes
        // itself.
        stillThere = state().observers.count(token) > 0;
      }
      if (stillThere) (*observer)(now);
    }
  });
}

}  // namespace brimvale::network
