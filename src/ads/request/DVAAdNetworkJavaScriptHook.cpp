/*
 * Keeps one process-wide loader behind a lock and hands out copies, so a caller runs its copy
 * without holding the lock.
 */
#include "ads/request/DVAAdNetworkJavaScriptHook.h"

#include <mutex>

namespace brimvale::ads {

namespace {
std::mutex gLoaderLock;
DVAAdNetworkJavaScriptLoader& loader() {
  // Never deleted, so it stays usable during static destruction.
  static auto* installed = new DVAAdNetworkJavaScriptLoader;
  return *installed;
}
}  // namespace

void DVASetAdNetworkJavaScriptLoader(DVAAdNetworkJavaScriptLoader newLoader) {
  std::lock_guard lock(gLoaderLock);
  loader() = std::move(newLoader);
}

DVAAdNetworkJavaScriptLoader DVAInstalledAdNetworkJavaScriptLoader() {
  std::lock_guard lock(gLoaderLock);
  return loader();
}

}  // namespace brimvale::ads
