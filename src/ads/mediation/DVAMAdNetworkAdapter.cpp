/*
 * Keeps the process-wide table of adapter classes by name and answers which of them can be used. A
 * look-up copies the class out under the lock, so its makers run without the lock held. The list
 * of available names is worked out from the table at the moment of the call: a class registered
 * later stays out of it until the update runs again.
 */
#include "ads/mediation/DVAMAdNetworkAdapter.h"

#include "ads/core/DVAApplication.h"

namespace brimvale::ads {

DVAMAdapterRegistry& DVAMAdapterRegistry::sharedInstance() {
  // Allocated once and never deleted, so code that still looks up a class during exit finds a live
  // registry.
  static auto* registry = new DVAMAdapterRegistry;
  return *registry;
}

void DVAMAdapterRegistry::registerAdapterClass(DVAMAdapterClass adapterClass) {
  std::lock_guard lock(lock_);
  // A copy, because the stored class keeps its own name; moving the name into the key could leave
  // that class nameless.
  auto name = adapterClass.name;
  classes_.insert_or_assign(std::move(name), std::move(adapterClass));
}

void DVAMAdapterRegistry::unregisterAdapterClass(const std::string& name) {
  std::lock_guard lock(lock_);
  classes_.erase(name);
}

std::optional<DVAMAdapterClass> DVAMAdapterRegistry::classNamed(const std::string& name) const {
  std::lock_guard lock(lock_);
  auto it = classes_.find(name);
  if (it == classes_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> DVAMAdNetworkAdapterChecks::availableAdapterNamesInSet(const std::set<std::string>& names) {
  std::set<std::string> available;
  auto& registry = DVAMAdapterRegistry::sharedInstance();
  for (const auto& name : names) {
    // A class with only makeRewardedAdapter is left out here, although classIsAdapterClass accepts
    // it.
    if (auto adapterClass = registry.classNamed(name); adapterClass && adapterClass->makeAdapter) available.insert(name);
  }
  return available;
}

bool DVAMAdNetworkAdapterChecks::classIsAdapterClass(const DVAMAdapterClass& adapterClass) {
  return adapterClass.makeAdapter || adapterClass.makeRewardedAdapter;
}

bool DVAMAdNetworkAdapterChecks::classImplementsCurrentAdapterAPI(const DVAMAdapterClass& adapterClass) {
  // implementsCurrentAPI counts only for makeAdapter: a class with a rewarded maker passes even
  // when the flag is false.
  return (adapterClass.makeAdapter && adapterClass.implementsCurrentAPI) || adapterClass.makeRewardedAdapter;
}

void DVAMUpdateAvailableAdapterNamesWithPotentialAdapterNames(
    const std::optional<std::vector<std::string>>& potentialAdapterNames) {
  // A set, so a potential name that repeats a built-in one is looked up and listed once.
  std::set<std::string> names{kDVAMAdapterDeviriDaRazAds, kDVAMAdapterCustomEvents, kDVAMAdapterHTML,
                              kDVAMAdURLAdapter};
  if (potentialAdapterNames) names.insert(potentialAdapterNames->begin(), potentialAdapterNames->end());
  auto available = DVAMAdNetworkAdapterChecks::availableAdapterNamesInSet(names);
  DVAApplication::sharedInstance().setAvailableAdapterNames({available.begin(), available.end()});
}

}  // namespace brimvale::ads
