/*
 * Caches the player's achievements and their descriptions by identifier, and answers, updates and
 * resets progress from those caches. Loading takes two steps: descriptions first, each with a
 * blank achievement where none is cached, then the player's stored progress, which replaces the
 * blanks; after that the delegate hears GCKInCache(). Reports change the cached object and then
 * send it to the services. A third map notes achievements completed with their banner held back,
 * until the banners are asked for. All three maps are guarded by the instance's non-recursive
 * mutex_, so methods that lock it, and callers' completions, are called with it released.
 */
#include "gamecenter/GCK.h"

#include "gamecenter/GCKInternal.h"

namespace brimvale::gamecenter {

using gamekit::AchievementDescriptionPtr;
using gamekit::AchievementPtr;
using gamekit::OptError;

void GCK::cachingAchievements() {
  if (!A::requireNetworkAndPlayer()) return;
  // The callback owns the instance, which therefore outlives the load. If the load fails, the
  // second step and GCKInCache() do not follow.
  auto self = shared_from_this();
  services()->loadAchievementDescriptions(
      [self](std::optional<std::vector<AchievementDescriptionPtr>> list, OptError error) {
        guarded([&] {
          if (error) {
            A::debugLog(GCKError::error(error->localizedDescription).message());
            return;
          }
          if (!list) return;
          self->cacheDescriptionList(*list);
        });
      });
}

void GCK::cacheDescriptionList(const std::vector<AchievementDescriptionPtr>& list) {
  if (list.empty()) {
    A::handle(GCKError::Code::CantCachingGKAchievementDescription);
    return;
  }
  for (const auto& description : list) {
    if (!description || description->identifier.empty()) continue;
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    const std::string& id = description->identifier;
    // The blank gives reportAchievement() an object to work on even when the services return no
    // progress for this identifier. An entry already cached is kept, so loading again does not
    // wipe its progress.
    if (!instance->achievementsCache_.count(id))
      instance->achievementsCache_[id] = std::make_shared<gamekit::Achievement>(id);
    instance->achievementsDescriptionCache_[id] = description;
  }
  auto self = shared_from_this();
  services()->loadAchievements([self](std::optional<std::vector<AchievementPtr>> list, OptError error) {
    guarded([&] {
      if (error || !list || list->empty()) {
        // Descriptions and blanks are already usable here, so the delegate is told even when no
        // stored progress came back.
        A::notifyAchievementsInCache();
        return;
      }
      self->cacheAchievementList(*list);
    });
  });
}

void GCK::cacheAchievementList(const std::vector<AchievementPtr>& list) {
  for (const auto& achievement : list) {
    if (!achievement || achievement->identifier().empty()) continue;
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    // Replaces the object, not its contents: a pointer handed out earlier still works but no
    // longer refers to the cached achievement.
    instance->achievementsCache_[achievement->identifier()] = achievement;
  }
  A::notifyAchievementsInCache();
}

void GCK::Access::notifyAchievementsInCache() {
  auto instance = requireSharedInstance();
  {
    std::lock_guard lock(instance->mutex_);
    // Both maps must have entries before the delegate is told. The lock ends with this block
    // because the delegate may call straight back into methods that take it.
    if (instance->achievementsCache_.empty() || instance->achievementsDescriptionCache_.empty()) return;
  }
  if (auto d = currentDelegate()) d->GCKInCache();
}

AchievementPtr GCK::getAchievementForIndentifier(const std::string& identifierAchievement) {
  return guarded(AchievementPtr(), [&]() -> AchievementPtr {
    if (identifierAchievement.empty()) {
      A::handle(GCKError::Code::Empty);
      return nullptr;
    }
    if (!A::requireIdentifiedPlayer()) return nullptr;
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    auto it = instance->achievementsCache_.find(identifierAchievement);
    // Hands out the cached object itself, not a copy, so progress set through this pointer changes
    // the cache. reportAchievement() relies on that.
    return it == instance->achievementsCache_.end() ? nullptr : it->second;
  });
}

void GCK::achievementWithDescription(
    const std::string& identifier,
    const std::function<void(AchievementPtr, AchievementDescriptionPtr)>& completion) {
  Once<AchievementPtr, AchievementDescriptionPtr> done(completion);
  try {
    if (!A::requireIdentifiedPlayer()) {
      done(nullptr, nullptr);
      return;
    }
    auto instance = requireSharedInstance();
    AchievementPtr achievement;
    AchievementDescriptionPtr description;
    {
      std::lock_guard lock(instance->mutex_);
      auto a = instance->achievementsCache_.find(identifier);
      auto d = instance->achievementsDescriptionCache_.find(identifier);
      // Both or neither: an achievement cached without its description is reported as two nulls,
      // so a caller never has to handle half a pair.
      if (a != instance->achievementsCache_.end() && d != instance->achievementsDescriptionCache_.end()) {
        achievement = a->second;
        description = d->second;
      }
    }
    done(achievement, description);
  } catch (const Stop&) {
    // A missing instance stops the work by exception; answering here gives the caller the same two
    // nulls as a failed check.
    done(nullptr, nullptr);
  }
}

void GCK::getGKAllAchievementDescription(const std::function<void(std::optional<GCKDescriptionSet>)>& completion) {
  guarded([&] {
    if (!A::requireIdentifiedPlayer()) return;
    auto instance = requireSharedInstance();
    GCKDescriptionSet set;
    {
      std::lock_guard lock(instance->mutex_);
      for (const auto& [id, description] : instance->achievementsDescriptionCache_) set.insert(description);
    }
    // With nothing cached, or no identified player, the completion is not called; a caller must
    // not wait for it.
    if (set.empty()) {
      A::debugLog(GCKError(GCKError::Code::NoAchievement).message());
      return;
    }
    if (completion) completion(std::move(set));
  });
}

std::optional<double> GCK::achievementProgress(const std::string& identifier) {
  return guarded(std::optional<double>(), [&]() -> std::optional<double> {
    if (identifier.empty()) {
      A::handle(GCKError::Code::Empty);
      return std::nullopt;
    }
    if (!A::requireIdentifiedPlayer()) return std::nullopt;
    auto instance = requireSharedInstance();
    AchievementPtr achievement;
    {
      std::lock_guard lock(instance->mutex_);
      auto it = instance->achievementsCache_.find(identifier);
      if (it != instance->achievementsCache_.end()) achievement = it->second;
    }
    // An identifier that is not cached gives nullopt, which is distinct from 0, the value of a
    // known achievement after a reset.
    if (achievement) return achievement->percentComplete();
    A::debugLog("No Achievement for achievementIdentifier : " + identifier);
    A::debugLog(GCKError(GCKError::Code::NoAchievement).message());
    return std::nullopt;
  });
}

void GCK::resetAllAchievements(std::function<void(AchievementPtr)> completion) {
  if (!passes([] { return A::requireIdentifiedPlayer(); }, [&] { if (completion) completion(nullptr); })) return;
  // The cache changes only after the services confirm the reset; on an error it stays as it was
  // and the completion is not called.
  services()->resetAchievements([completion](OptError error) {
    guarded([&] {
      if (error) {
        A::debugLog("Couldn't Reset achievement (Send data error)");
        return;
      }
      auto instance = requireSharedInstance();
      std::vector<std::pair<std::string, AchievementPtr>> entries;
      {
        std::lock_guard lock(instance->mutex_);
        // Works on a copy, so the completion can call back into this class without deadlock or
        // disturbing the loop. It runs once for each cached achievement: three entries give three
        // calls, an empty cache none.
        entries.assign(instance->achievementsCache_.begin(), instance->achievementsCache_.end());
      }
      for (const auto& [id, achievement] : entries) {
        achievement->setPercentComplete(0.0);
        achievement->setShowsCompletionBanner(false);
        if (completion) completion(achievement);
        A::debugLog("Reset achievement (" + id + ")");
      }
    });
  });
}

bool GCK::isAchievementCompleted(const std::string& achievementIdentifier) {
  return guarded(false, [&] {
    if (!A::requireIdentifiedPlayer()) return false;
    auto achievement = getAchievementForIndentifier(achievementIdentifier);
    if (!achievement) return false;
    // The exact comparison is enough because stored progress is limited to 100. An unknown
    // identifier also gives false, so false does not prove that the achievement exists.
    return achievement->completed() || achievement->percentComplete() == 100.0;
  });
}

void GCK::reportAchievement(double progress, const std::string& achievementIdentifier, bool showBannnerIfCompleted,
                            bool addToExisting) {
  guarded([&] {
    if (achievementIdentifier.empty()) {
      A::debugLog(GCKError(GCKError::Code::Empty).message());
      return;
    }
    if (!A::requireIdentifiedPlayer()) return;
    // Stops a finished achievement from being lowered or sent again. It must come before the lock
    // below, since it takes mutex_ itself.
    if (isAchievementCompleted(achievementIdentifier)) {
      A::debugLog("Achievement is already completed");
      return;
    }
    auto achievement = getAchievementForIndentifier(achievementIdentifier);
    if (!achievement) {
      A::debugLog("No Achievement for identifier");
      return;
    }
    auto instance = requireSharedInstance();
    {
      // Read, add and store as one step: reports from two threads both count.
      std::lock_guard lock(instance->mutex_);
      // With 60 stored and a progress of 50, adding gives 110, which is stored as 100 and
      // completes the achievement; without adding, 50 replaces the 60.
      const double percent = addToExisting ? achievement->percentComplete() + progress : progress;
      achievement->setPercentComplete(percent);  // kept within 0..100
    }
    const bool completed = achievement->completed();
    if (completed && showBannnerIfCompleted) {
      A::debugLog("Achievement " + achievementIdentifier + " completed");
      if (isConnectedToNetwork()) {
        // Set before the report below, so the object sent already asks for the services' banner.
        // Offline, the wrapper shows its own banner from the cached description.
        achievement->setShowsCompletionBanner(true);
      } else {
        achievementWithDescription(achievementIdentifier, [](AchievementPtr a, AchievementDescriptionPtr d) {
          if (a && d) showCustomBanner(d->title, d->achievedDescription, {});
        });
      }
    }
    if (!showBannnerIfCompleted && completed) {
      std::lock_guard lock(instance->mutex_);
      // Key and value are the same identifier, so noting an achievement twice leaves one entry.
      instance->achievementsCacheShowAfter_[achievementIdentifier] = achievementIdentifier;
    }
    services()->reportAchievements({achievement}, [](OptError) {});
  });
}

std::optional<std::vector<AchievementPtr>> GCK::getAchievementCompleteAndBannerNotShowing() {
  using Result = std::optional<std::vector<AchievementPtr>>;
  return guarded(Result(), [&]() -> Result {
    if (!A::requireIdentifiedPlayer()) return std::nullopt;
    auto instance = requireSharedInstance();
    std::map<std::string, std::string> pending;
    {
      std::lock_guard lock(instance->mutex_);
      // Copied because getAchievementForIndentifier() in the loop locks mutex_ again, which would
      // deadlock if it were still held.
      pending = instance->achievementsCacheShowAfter_;
    }
    if (pending.empty()) return std::nullopt;
    std::vector<AchievementPtr> list;
    for (const auto& [key, identifier] : pending) {
      auto achievement = getAchievementForIndentifier(identifier);
      // Checked again because the cached object may have changed since it was noted, for instance
      // through a reset. The result can thus be an empty list, while nullopt means that nothing
      // was noted or a check failed.
      if (achievement && achievement->completed() && !achievement->showsCompletionBanner()) list.push_back(achievement);
    }
    return list;
  });
}

void GCK::showAllBannerAchievementCompleteForBannerNotShowing(std::function<void(AchievementPtr)> completion) {
  guarded([&] {
    if (!passes([] { return A::requireIdentifiedPlayer(); }, [&] { if (completion) completion(nullptr); })) return;
    auto list = getAchievementCompleteAndBannerNotShowing();
    if (!list) {
      if (completion) completion(nullptr);
      return;
    }
    for (const AchievementPtr& pendingAchievement : *list) {
      const std::string identifier = pendingAchievement->identifier();
      // Capturing by reference works because achievementWithDescription() calls this before it
      // returns. bannerDone can outlive the loop, so it holds copies.
      achievementWithDescription(identifier, [&](AchievementPtr a, AchievementDescriptionPtr d) {
        if (!a || !d || identifier.empty()) {
          if (completion) completion(nullptr);
          return;
        }
        std::function<void()> bannerDone;
        if (completion) bannerDone = [completion, pendingAchievement] { completion(pendingAchievement); };
        showCustomBanner(d->title, d->achievedDescription, bannerDone);
      });
    }
    auto instance = requireSharedInstance();
    std::lock_guard lock(instance->mutex_);
    // Drops every note, including those that did not qualify for the list, without waiting for the
    // banners to finish, so a later call does not show them again.
    if (!instance->achievementsCacheShowAfter_.empty()) instance->achievementsCacheShowAfter_ = {};
  });
}

}  // namespace brimvale::gamecenter
