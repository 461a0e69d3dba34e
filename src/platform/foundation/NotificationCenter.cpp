#include "foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"

namespace brimvale::foundation {
namespace {

struct Observer {
  ObserverToken token;
  std::string name;
  const void* sender;
  SenderFilter accepts;  // set: decides in place of `sender`
  std::function<void(const Notification&)> block;

  // Guards `removed` and `inFlight`: a removal waits until calls already running on other threads
  // have returned, so that after removeObserver() the block is never running or called again.
  std::mutex m;
  std::condition_variable cv;
  bool removed = false;
  int inFlight = 0;

  bool matchesName(const Notification& n) const { return name.empty() || name == n.name; }
  bool acceptsSender(const void* s) const {
    if (accepts) return accepts(s);
    return sender == nullptr || sender == s;
  }
};

// The observers whose blocks this thread is running right now (outermost first). A block may
// remove its own observer: the removal must not wait for that call, which is this very thread.
thread_local std::vector<const Observer*> tCalling;

}  // namespace

struct NotificationCenter::State {
  std::mutex m;
  std::vector<std::shared_ptr<Observer>> observers;  // in the order they were added
  ObserverToken nextToken = 1;

  ObserverToken add(std::shared_ptr<Observer> observer) {
    std::lock_guard lock(m);
    observer->token = nextToken++;
    observers.push_back(std::move(observer));
    return observers.back()->token;
  }

  void post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
      std::lock_guard lock(m);
      for (const auto& o : observers) {
        if (o->matchesName(notification)) matching.push_back(o);
      }
    }
    for (const auto& o : matching) {
      {
        std::lock_guard lock(o->m);
        if (o->removed) continue;
        ++o->inFlight;
      }
      tCalling.push_back(o.get());
      struct Done {
        Observer& o;
        ~Done() {
          tCalling.pop_back();
          std::lock_guard lock(o.m);
          --o.inFlight;
          o.cv.notify_all();
        }
      } done{*o};
      // Asked while counted as running, so that a removal also waits for the filter.
      if (o->acceptsSender(notification.sender)) o->block(notification);
    }
  }
};

const void* applicationSender() {
  static const char identity = 0;
  return &identity;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();  // lives for the whole process
  return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(const std::string& name,
                                              std::function<void(const Notification&)> block,
                                              const void* sender) {
  auto observer = std::make_shared<Observer>();
  observer->name = name;
  observer->sender = sender;
  observer->block = std::move(block);
  return state_->add(std::move(observer));
}

ObserverToken NotificationCenter::addObserverForSenders(const std::string& name,
                                                        std::function<void(const Notification&)> block,
                                                        SenderFilter accepts) {
  auto observer = std::make_shared<Observer>();
  observer->name = name;
  observer->sender = nullptr;
  // A filter that is missing would take every sender: it takes none instead.
  observer->accepts = accepts ? std::move(accepts) : [](const void*) { return false; };
  observer->block = std::move(block);
  return state_->add(std::move(observer));
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lock(state_->m);
    auto& list = state_->observers;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& o) { return o->token == token; });
    if (it == list.end()) return;
    observer = std::move(*it);
    list.erase(it);
  }
  const auto ownCalls =
      static_cast<int>(std::count(tCalling.begin(), tCalling.end(), observer.get()));
  std::unique_lock lock(observer->m);
  observer->removed = true;
  observer->cv.wait(lock, [&] { return observer->inFlight <= ownCalls; });
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(state_->m);
  return state_->observers.size();
}

void NotificationCenter::post(const Notification& notification) { state_->post(notification); }

void NotificationCenter::post(const std::string& name, const void* sender, Dictionary userInfo) {
  state_->post(Notification{name, sender, std::move(userInfo)});
}

void NotificationCenter::postOnMain(Notification notification) {
  // The state is shared so a delivery still queued when the center goes away stays safe.
  dispatch::runOnMain([state = state_, notification = std::move(notification)] { state->post(notification); });
}

}  // namespace brimvale::foundation
