/*
 * Keeps one process-wide set of hooks behind a mutex; readers get a copy, so they can call a hook
 * after the lock is released.
 */
#include "ads/request/DVAMediationHooks.h"

#include <mutex>

namespace brimvale::ads {

namespace {
std::mutex gHooksLock;
DVAMediationHooks& hooks() {
  static auto* installed = new DVAMediationHooks;
  return *installed;
}
}  // namespace

void DVASetMediationHooks(DVAMediationHooks newHooks) {
  std::lock_guard lock(gHooksLock);
  hooks() = std::move(newHooks);
}

DVAMediationHooks DVAInstalledMediationHooks() {
  std::lock_guard lock(gHooksLock);
  return hooks();
}

}  // namespace brimvale::ads
