#pragma once
// A thread-safe set of at most `maxCapacity` reusable objects, taken out one at a time. It
// empties itself on the application's memory warning.
#include <cstddef>
#include <memory>
#include <unordered_set>

#include "dispatch/Dispatch.h"
#include "foundation/NotificationCenter.h"
#include "uikit/Application.h"

namespace brimvale::ads {

template <class T>
class DVACacheSet {
public:
  using Object = std::shared_ptr<T>;

  explicit DVACacheSet(std::size_t maxCapacity,
                       foundation::NotificationCenter& center = foundation::NotificationCenter::defaultCenter())
      : maxCapacity_(maxCapacity), state_(std::make_shared<State>()), center_(&center) {
    // The observer holds the contents weakly: a warning that races the set's end finds nothing.
    std::weak_ptr<State> weak = state_;
    observer_ = center_->addObserver(
        uikit::kApplicationDidReceiveMemoryWarningNotification,
        [weak](const foundation::Notification&) {
          if (auto state = weak.lock()) state->removeAll();
        },
        foundation::applicationSender());
  }
  virtual ~DVACacheSet() { center_->removeObserver(observer_); }
  DVACacheSet(const DVACacheSet&) = delete;
  DVACacheSet& operator=(const DVACacheSet&) = delete;

  // Kept when the set holds fewer than maxCapacity objects, else dropped. Asynchronous: a take
  // issued right after may not see it yet.
  virtual void addObject(Object object) {
    if (!object) return;
    auto state = state_;
    std::size_t capacity = maxCapacity_;
    state_->lockQueue.async([state, capacity, object = std::move(object)]() mutable {
      if (state->set.size() < capacity) state->set.insert(std::move(object));
    });
  }

  // Takes one object out of the set (which one is not defined); null when it is empty.
  Object anyObject() {
    Object taken;
    state_->lockQueue.sync([&] {
      if (state_->set.empty()) return;
      taken = state_->set.extract(state_->set.begin()).value();
    });
    return taken;
  }

  void removeAllObjects() { state_->removeAll(); }

  std::size_t maxCapacity() const { return maxCapacity_; }

private:
  struct State {
    dispatch::SerialQueue lockQueue{"com.deviri.daraz.cache-set"};
    std::unordered_set<Object> set;

    void removeAll() {
      // The objects go after the queue has let them out, so their destructors run here.
      std::unordered_set<Object> old;
      lockQueue.sync([&] { old.swap(set); });
    }
  };

  std::size_t maxCapacity_;
  std::shared_ptr<State> state_;
  foundation::NotificationCenter* center_;
  foundation::ObserverToken observer_ = 0;
};

}  // namespace brimvale::ads
