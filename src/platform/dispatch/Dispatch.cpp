#include "dispatch/Dispatch.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// Recorded while static objects are initialised, which happens on the process's main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

[[noreturn]] void programmingError(const std::string& what) {
  std::fprintf(stderr, "brimvale dispatch: programming error: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The queues the current thread is acting for: the queue whose block it runs, plus every queue
// blocked in sync() on the way to it. A sync() onto any of them could never complete.
thread_local std::vector<const void*> tCurrent;

bool inCurrentChain(const void* queue) {
  return std::find(tCurrent.begin(), tCurrent.end(), queue) != tCurrent.end();
}

// Runs `block` with `queue` marked as current on this thread.
void runAs(const void* queue, Block& block) {
  const auto saved = tCurrent.size();
  tCurrent.push_back(queue);
  struct Restore {
    std::size_t size;
    ~Restore() { tCurrent.resize(size); }
  } restore{saved};
  block();
}

// Wraps a block for sync(): it runs with the caller's queues marked current (so a sync back onto
// any of them is caught) and signals the waiting caller when it is done.
struct SyncWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
};

const void* mainQueueId();

// The queues a sync() caller is acting for: the main thread always acts for the main queue.
std::vector<const void*> callerChain() {
  std::vector<const void*> chain = tCurrent;
  if (isMainThread()) chain.push_back(mainQueueId());
  return chain;
}

Block makeSyncBlock(Block block, const std::shared_ptr<SyncWait>& wait) {
  return [block = std::move(block), wait, inherited = callerChain()]() mutable {
    struct Finish {
      SyncWait& w;
      ~Finish() { w.finish(); }
    } finish{*wait};
    const auto saved = tCurrent.size();
    tCurrent.insert(tCurrent.end(), inherited.begin(), inherited.end());
    struct Restore {
      std::size_t size;
      ~Restore() { tCurrent.resize(size); }
    } restore{saved};
    block();
  };
}

using DelayKey = std::pair<Clock::time_point, std::uint64_t>;

Clock::time_point dueIn(std::chrono::milliseconds delay) {
  return Clock::now() + std::max(delay, std::chrono::milliseconds(0));
}

// Moves every delayed block due at or before `now` to the end of `ready`, earliest first and, for
// equal due times, in posting order.
void promoteDue(std::map<DelayKey, Block>& delayed, std::deque<Block>& ready,
                Clock::time_point now) {
  while (!delayed.empty() && delayed.begin()->first.first <= now) {
    ready.push_back(std::move(delayed.begin()->second));
    delayed.erase(delayed.begin());
  }
}

// ---- worker pools: one thread for a serial queue, a growing pool for the global queue ----

struct Pool {
  std::string label;
  std::size_t minThreads;
  std::size_t maxThreads;

  std::mutex m;
  std::condition_variable cv;
  std::deque<Block> ready;
  std::map<DelayKey, Block> delayed;
  std::uint64_t nextSeq = 0;
  bool stopping = false;
  std::size_t threads = 0;
  std::size_t idle = 0;

  Pool(std::string l, std::size_t minT, std::size_t maxT)
      : label(std::move(l)), minThreads(minT), maxThreads(maxT) {}
};

// Idle workers above the minimum leave after this long without work.
constexpr auto kIdleRetire = std::chrono::seconds(10);

void nameThread(const std::string& label) {
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

void workerLoop(const std::shared_ptr<Pool>& pool) {
  nameThread(pool->label);
  std::unique_lock lock(pool->m);
  for (;;) {
    promoteDue(pool->delayed, pool->ready, Clock::now());
    if (!pool->ready.empty()) {
      Block block = std::move(pool->ready.front());
      pool->ready.pop_front();
      lock.unlock();
      runAs(pool.get(), block);
      block = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    if (pool->stopping) break;
    const bool mayRetire = pool->threads > pool->minThreads;
    auto deadline = Clock::time_point::max();
    if (!pool->delayed.empty()) deadline = pool->delayed.begin()->first.first;
    if (mayRetire) deadline = std::min(deadline, Clock::now() + kIdleRetire);
    ++pool->idle;
    std::cv_status status = std::cv_status::no_timeout;
    if (deadline == Clock::time_point::max()) {
      pool->cv.wait(lock);
    } else {
      status = pool->cv.wait_until(lock, deadline);
    }
    --pool->idle;
    if (status == std::cv_status::timeout && pool->threads > pool->minThreads &&
        pool->ready.empty() &&
        (pool->delayed.empty() || pool->delayed.begin()->first.first > Clock::now())) {
      break;
    }
  }
  --pool->threads;
  pool->cv.notify_all();
}

// Queues a block; returns false when the pool no longer accepts blocks. Called with the lock held.
// On refusal the block is left with the caller, to be destroyed outside the lock.
bool enqueueLocked(Pool& pool, Block& block) {
  if (pool.stopping) return false;
  pool.ready.push_back(std::move(block));
  return true;
}

bool enqueueDelayedLocked(Pool& pool, std::chrono::milliseconds delay, Block& block) {
  if (pool.stopping) return false;
  pool.delayed.emplace(DelayKey{dueIn(delay), pool.nextSeq++}, std::move(block));
  return true;
}

// ---- the global queue ----

class GlobalQueue final : public Queue {
public:
  GlobalQueue()
      : pool_(std::make_shared<Pool>(
            "global", std::max<std::size_t>(2, std::thread::hardware_concurrency()), 64)) {}

  void async(Block block) override {
    std::lock_guard lock(pool_->m);
    enqueueLocked(*pool_, block);
    wakeOrGrowLocked();
  }

  void sync(Block block) override {
    if (isCurrent()) programmingError("sync() onto queue \"global\" from a block running on it");
    auto wait = std::make_shared<SyncWait>();
    async(makeSyncBlock(std::move(block), wait));
    wait->wait();
  }

  void after(std::chrono::milliseconds delay, Block block) override {
    std::lock_guard lock(pool_->m);
    enqueueDelayedLocked(*pool_, delay, block);
    // Make sure some worker is waiting with the new earliest deadline in mind.
    if (pool_->threads < pool_->minThreads) spawnLocked();
    pool_->cv.notify_one();
  }

  const std::string& label() const override { return pool_->label; }
  bool isCurrent() const override { return inCurrentChain(pool_.get()); }

private:
  // Blocks that find every worker busy get a new worker (up to the cap), so long-running blocks
  // such as a server's accept loop cannot starve the rest of the process.
  void wakeOrGrowLocked() {
    if (pool_->threads < pool_->minThreads ||
        (pool_->ready.size() > pool_->idle && pool_->threads < pool_->maxThreads)) {
      spawnLocked();
    }
    pool_->cv.notify_one();
  }

  void spawnLocked() {
    ++pool_->threads;
    std::thread([pool = pool_] { workerLoop(pool); }).detach();
  }

  std::shared_ptr<Pool> pool_;
};

// ---- the main queue ----

class MainQueue final : public Queue {
public:
  void async(Block block) override {
    attachOnce();
    {
      std::lock_guard lock(m_);
      ready_.push_back(std::move(block));
    }
    g_main_context_wakeup(nullptr);
  }

  void sync(Block block) override {
    if (isCurrent()) programmingError("sync() onto the main queue from the main thread");
    auto wait = std::make_shared<SyncWait>();
    async(makeSyncBlock(std::move(block), wait));
    wait->wait();
  }

  // Delayed blocks wait in our own ordered set; the queue's GLib source wakes the loop when the
  // earliest is due, so timers that fall due together still run in due order.
  void after(std::chrono::milliseconds delay, Block block) override {
    attachOnce();
    {
      std::lock_guard lock(m_);
      delayed_.emplace(DelayKey{dueIn(delay), nextSeq_++}, std::move(block));
    }
    g_main_context_wakeup(nullptr);
  }

  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return isMainThread() || inCurrentChain(this); }

private:
  struct Source {
    GSource base;
    MainQueue* queue;
  };

public:
  void attachOnce() {
    std::call_once(attached_, [this] {
      static GSourceFuncs funcs = {&MainQueue::prepare, &MainQueue::check, &MainQueue::dispatch,
                                   nullptr, nullptr, nullptr};
      GSource* source = g_source_new(&funcs, sizeof(Source));
      reinterpret_cast<Source*>(source)->queue = this;
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      // A block may itself run the loop (runMainUntil); the queue must keep draining then.
      g_source_set_can_recurse(source, TRUE);
      g_source_set_name(source, "brimvale main queue");
      g_source_attach(source, nullptr);
      g_source_unref(source);
    });
  }

  // Promotes due delayed blocks; returns whether blocks are ready, else sets `timeoutMs` to the
  // wait until the next one is due (-1: none).
  bool hasWork(gint* timeoutMs) {
    std::lock_guard lock(m_);
    const auto now = Clock::now();
    promoteDue(delayed_, ready_, now);
    if (!ready_.empty() || delayed_.empty()) {
      if (timeoutMs) *timeoutMs = -1;
      return !ready_.empty();
    }
    if (timeoutMs) {
      // Round up, so the loop never wakes before the block is due.
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(delayed_.begin()->first.first - now);
      *timeoutMs = static_cast<gint>(std::min<std::int64_t>(wait.count(), G_MAXINT));
    }
    return false;
  }

  static gboolean prepare(GSource* source, gint* timeout) {
    return reinterpret_cast<Source*>(source)->queue->hasWork(timeout);
  }
  static gboolean check(GSource* source) {
    return reinterpret_cast<Source*>(source)->queue->hasWork(nullptr);
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->queue->drain();
    return G_SOURCE_CONTINUE;
  }

  // Runs the blocks queued when the drain began, oldest first; later ones wait for the next
  // iteration so other sources get their turn.
  void drain() {
    std::size_t budget;
    {
      std::lock_guard lock(m_);
      budget = ready_.size();
    }
    while (budget-- > 0) {
      Block block;
      {
        std::lock_guard lock(m_);
        if (ready_.empty()) return;
        block = std::move(ready_.front());
        ready_.pop_front();
      }
      runAs(this, block);
    }
  }

private:
  std::string label_ = "main";
  std::once_flag attached_;
  std::mutex m_;
  std::deque<Block> ready_;
  std::map<DelayKey, Block> delayed_;
  std::uint64_t nextSeq_ = 0;
};

const void* mainQueueId() { return &brimvale::dispatch::main(); }

// The main queue's source is attached while static objects are initialised, on the main thread
// and before any other thread exists, so later posts from any thread only have to wake the loop.
[[maybe_unused]] const bool gMainQueueAttached =
    (static_cast<MainQueue&>(brimvale::dispatch::main()).attachOnce(), true);

}  // namespace

Queue& main() {
  static auto* queue = new MainQueue();  // never destroyed: blocks may be posted during exit
  return *queue;
}

Queue& global() {
  static auto* queue = new GlobalQueue();
  return *queue;
}

bool isMainThread() { return std::this_thread::get_id() == gMainThreadId; }

bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (!isMainThread()) programmingError("runMainUntil() called off the main thread");
  if (done()) return true;
  bool timedOut = false;
  GSource* timer =
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, timeout.count())));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  g_source_attach(timer, nullptr);
  // `done` may become true on another thread without waking the loop: look again every few ms.
  GSource* poll = g_timeout_source_new(5);
  g_source_set_callback(poll, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                        nullptr);
  g_source_attach(poll, nullptr);
  while (!done() && !timedOut) g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(poll);
  g_source_unref(poll);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

// ---- SerialQueue ----

struct SerialQueue::State {
  std::shared_ptr<Pool> pool;
  std::thread worker;
  std::once_flag joined;
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->pool = std::make_shared<Pool>(std::move(label), 1, 1);
  state_->pool->threads = 1;
  state_->worker = std::thread([pool = state_->pool] { workerLoop(pool); });
}

SerialQueue::~SerialQueue() { stop(true); }

void SerialQueue::async(Block block) {
  {
    std::lock_guard lock(state_->pool->m);
    if (!enqueueLocked(*state_->pool, block)) return;
  }
  state_->pool->cv.notify_one();
}

void SerialQueue::sync(Block block) {
  if (isCurrent()) {
    programmingError("sync() onto serial queue \"" + label() + "\" from a block running on it");
  }
  auto wait = std::make_shared<SyncWait>();
  Block wrapped = makeSyncBlock(std::move(block), wait);
  {
    std::lock_guard lock(state_->pool->m);
    // After shutdown() the block is discarded like any other; there is nothing to wait for.
    if (!enqueueLocked(*state_->pool, wrapped)) return;
  }
  state_->pool->cv.notify_one();
  wait->wait();
}

void SerialQueue::after(std::chrono::milliseconds delay, Block block) {
  {
    std::lock_guard lock(state_->pool->m);
    if (!enqueueDelayedLocked(*state_->pool, delay, block)) return;
  }
  state_->pool->cv.notify_one();
}

const std::string& SerialQueue::label() const { return state_->pool->label; }

bool SerialQueue::isCurrent() const { return inCurrentChain(state_->pool.get()); }

void SerialQueue::shutdown() { stop(false); }

void SerialQueue::stop(bool destroying) {
  // On the worker itself (a block shuts its queue down, or its owner is let go by a block or the
  // block's captures) the worker cannot wait for itself: the blocks already queued run here, in
  // place, and the worker ends on its own once this block returns (it holds the pool).
  const bool onWorker = state_->worker.get_id() == std::this_thread::get_id();
  if (isCurrent() && !onWorker) {
    programmingError("shutdown of serial queue \"" + label() + "\" from a block waiting on it");
  }
  std::map<DelayKey, Block> discarded;
  std::deque<Block> leftovers;
  {
    std::lock_guard lock(state_->pool->m);
    if (!state_->pool->stopping) {
      state_->pool->stopping = true;
      promoteDue(state_->pool->delayed, state_->pool->ready, Clock::now());
      discarded.swap(state_->pool->delayed);
    }
    if (onWorker) leftovers.swap(state_->pool->ready);
  }
  state_->pool->cv.notify_all();
  for (auto& block : leftovers) {
    runAs(state_->pool.get(), block);
    block = nullptr;
  }
  // An explicit shutdown on the worker leaves the thread to whoever destroys the queue.
  if (onWorker && !destroying) return;
  std::call_once(state_->joined, [this, onWorker] {
    if (onWorker) {
      state_->worker.detach();
    } else {
      state_->worker.join();
    }
  });
}

}  // namespace brimvale::dispatch
