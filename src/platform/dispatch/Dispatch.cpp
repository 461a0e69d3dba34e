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
  g_source_set_callback(
      poll, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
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
//
// Serial queues own no thread: a queue with work waits in the shared serial pool's run list, and
// a pool worker takes it, runs its next block, and puts it back at the end of the list while it
// has more (one block at a time per queue, in order; queues take turns). The pool keeps two
// workers, and a watcher thread adds one while queues wait, every worker is busy and none has
// finished a block for a little while, so blocks that block (a sync() onto another queue, a wait
// on another queue's block) cannot starve the rest; extra workers leave after a short idle
// time. Delayed blocks wait in their queue; the watcher wakes for the earliest.

namespace {

// A serial queue's blocks and its place in the shared pool.
struct SerialState {
  explicit SerialState(std::string l) : label(std::move(l)) {}
  std::string label;

  std::mutex m;
  std::condition_variable idle;  // signalled when the queue stops being scheduled
  std::deque<Block> ready;
  std::map<DelayKey, Block> delayed;
  std::uint64_t nextSeq = 0;
  bool stopping = false;
  // In the pool's run list or being run by a worker; false once the queue has nothing ready.
  bool scheduled = false;
  // The thread running one of the queue's blocks, while it does.
  std::thread::id runner;
};

}  // namespace

struct SerialQueue::State : SerialState {
  using SerialState::SerialState;
};

namespace {

struct SerialPool {
  static constexpr std::size_t kMinThreads = 2;
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kRetireAfter = std::chrono::seconds(2);
  // A queue that waits this long while no worker finishes a block gets a new worker.
  static constexpr auto kStalled = std::chrono::milliseconds(25);

  std::mutex m;
  std::condition_variable cv;       // workers wait here for queues
  std::condition_variable watchCv;  // the watcher waits here for timers and stalls
  std::deque<std::shared_ptr<SerialState>> runnable;
  // When each queue's delayed blocks fall due.
  std::multimap<Clock::time_point, std::weak_ptr<SerialState>> timers;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool watching = false;
  Clock::time_point lastProgress = Clock::now();  // a worker last finished a block

  static SerialPool& shared() {
    static auto* pool = new SerialPool();  // never destroyed: queues may post during exit
    return *pool;
  }

  // The workers and the watcher start with the first queue, so posting never waits for a
  // thread to be made.
  void start() {
    std::lock_guard lock(m);
    while (threads < kMinThreads) spawnLocked();
    if (!watching) {
      watching = true;
      std::thread([this] { watch(); }).detach();
    }
  }

  void schedule(std::shared_ptr<SerialState> queue) {
    std::lock_guard lock(m);
    runnable.push_back(std::move(queue));
    wakeLocked();
  }

  void addTimer(Clock::time_point due, const std::shared_ptr<SerialState>& queue) {
    std::lock_guard lock(m);
    timers.emplace(due, queue);
    watchLocked();
  }

  void wakeLocked() {
    if (threads < kMinThreads) spawnLocked();
    if (idle > 0) {
      cv.notify_one();
    } else {
      watchLocked();  // every worker is busy: see that the queue does not wait for ever
    }
  }

  // Before a thread blocks until a queue has run: the queue may wait in the run list behind
  // workers that are all busy (perhaps waiting on this very thread).
  void nudge() {
    std::lock_guard lock(m);
    if (!runnable.empty()) wakeLocked();
  }

  void spawnLocked() {
    ++threads;
    std::thread([this] { work(); }).detach();
  }

  void watchLocked() {
    if (!watching) {
      watching = true;
      std::thread([this] { watch(); }).detach();
    }
    watchCv.notify_one();
  }

  // Moves the queue's due delayed blocks to its ready list; schedules it when that gave it work.
  void promote(const std::shared_ptr<SerialState>& queue) {
    bool schedule = false;
    {
      std::lock_guard lock(queue->m);
      promoteDue(queue->delayed, queue->ready, Clock::now());
      if (!queue->ready.empty() && !queue->scheduled) schedule = queue->scheduled = true;
    }
    if (schedule) this->schedule(queue);
  }

  // Runs the queue's next block on this thread, then hands the queue back to the pool while it
  // has more.
  void runOne(const std::shared_ptr<SerialState>& queue) {
    Block block;
    {
      std::lock_guard lock(queue->m);
      promoteDue(queue->delayed, queue->ready, Clock::now());
      if (queue->ready.empty()) {
        queue->scheduled = false;
        queue->idle.notify_all();
        return;
      }
      block = std::move(queue->ready.front());
      queue->ready.pop_front();
      queue->runner = std::this_thread::get_id();
    }
    runAs(queue.get(), block);
    // The captures go while this thread still counts as the queue's runner: they may hold the
    // queue's owner, whose destructor must then not wait for this very block.
    block = nullptr;
    bool more;
    {
      std::lock_guard lock(queue->m);
      queue->runner = {};
      promoteDue(queue->delayed, queue->ready, Clock::now());
      more = !queue->ready.empty();
      if (!more) {
        queue->scheduled = false;
        queue->idle.notify_all();
      }
    }
    if (more) schedule(queue);
  }

  void work() {
    pthread_setname_np(pthread_self(), "serial-queues");
    std::unique_lock lock(m);
    for (;;) {
      if (!runnable.empty()) {
        auto queue = std::move(runnable.front());
        runnable.pop_front();
        // The others wait behind busy workers: the watcher keeps an eye on them.
        if (!runnable.empty() && idle == 0) watchCv.notify_one();
        lock.unlock();
        runOne(queue);
        queue.reset();
        lock.lock();
        lastProgress = Clock::now();
        continue;
      }
      ++idle;
      const bool mayRetire = threads > kMinThreads;
      std::cv_status status = std::cv_status::no_timeout;
      if (mayRetire) {
        status = cv.wait_for(lock, kRetireAfter);
      } else {
        cv.wait(lock);
      }
      --idle;
      if (status == std::cv_status::timeout && threads > kMinThreads && runnable.empty()) break;
    }
    --threads;
  }

  // One thread that lets delayed blocks fall due, and adds a worker when queues wait while every
  // worker is busy and none has finished a block for a while (they may all wait on something
  // that needs another queue to run).
  void watch() {
    pthread_setname_np(pthread_self(), "serial-watch");
    std::unique_lock lock(m);
    for (;;) {
      const auto now = Clock::now();
      std::vector<std::shared_ptr<SerialState>> due;
      while (!timers.empty() && timers.begin()->first <= now) {
        if (auto queue = timers.begin()->second.lock()) due.push_back(std::move(queue));
        timers.erase(timers.begin());
      }
      if (!due.empty()) {
        lock.unlock();
        for (const auto& queue : due) promote(queue);
        due.clear();
        lock.lock();
        continue;
      }
      const bool waiting = !runnable.empty() && idle == 0;
      if (waiting && now - lastProgress >= kStalled && threads < kMaxThreads) {
        spawnLocked();
        lastProgress = now;  // give the new worker its turn before judging again
      }
      auto wake = timers.empty() ? Clock::time_point::max() : timers.begin()->first;
      if (waiting) wake = std::min(wake, now + kStalled);
      if (wake == Clock::time_point::max()) {
        watchCv.wait(lock);
      } else {
        watchCv.wait_until(lock, wake);
      }
    }
  }
};

// Queues a block; false when the queue no longer accepts blocks (the block stays with the
// caller, to be destroyed outside the lock). Schedules the queue when it was idle.
bool enqueue(const std::shared_ptr<SerialState>& queue, Block& block) {
  bool schedule = false;
  {
    std::lock_guard lock(queue->m);
    if (queue->stopping) return false;
    queue->ready.push_back(std::move(block));
    if (!queue->scheduled) schedule = queue->scheduled = true;
  }
  if (schedule) SerialPool::shared().schedule(queue);
  return true;
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
  SerialPool::shared().start();
}

SerialQueue::~SerialQueue() { stop(true); }

void SerialQueue::async(Block block) { enqueue(state_, block); }

void SerialQueue::sync(Block block) {
  if (isCurrent()) {
    programmingError("sync() onto serial queue \"" + label() + "\" from a block running on it");
  }
  auto wait = std::make_shared<SyncWait>();
  Block wrapped = makeSyncBlock(std::move(block), wait);
  // After shutdown() the block is discarded like any other; there is nothing to wait for.
  if (!enqueue(state_, wrapped)) return;
  SerialPool::shared().nudge();
  wait->wait();
}

void SerialQueue::after(std::chrono::milliseconds delay, Block block) {
  const auto due = dueIn(delay);
  {
    std::lock_guard lock(state_->m);
    if (state_->stopping) return;
    state_->delayed.emplace(DelayKey{due, state_->nextSeq++}, std::move(block));
  }
  SerialPool::shared().addTimer(due, state_);
}

const std::string& SerialQueue::label() const { return state_->label; }

bool SerialQueue::isCurrent() const { return inCurrentChain(static_cast<const SerialState*>(state_.get())); }

void SerialQueue::shutdown() { stop(false); }

void SerialQueue::stop(bool /*destroying*/) {
  // On the thread running one of the queue's blocks (a block shuts its queue down, or its owner
  // is let go by a block or the block's captures) nothing can wait for that block: the blocks
  // already queued run here, in place, and the pool lets the queue go once this block returns.
  const auto self = std::this_thread::get_id();
  bool onRunner;
  {
    std::lock_guard lock(state_->m);
    onRunner = state_->runner == self;
  }
  if (isCurrent() && !onRunner) {
    programmingError("shutdown of serial queue \"" + label() + "\" from a block waiting on it");
  }
  std::map<DelayKey, Block> discarded;
  std::deque<Block> leftovers;
  {
    std::unique_lock lock(state_->m);
    if (!state_->stopping) {
      state_->stopping = true;
      promoteDue(state_->delayed, state_->ready, Clock::now());
      discarded.swap(state_->delayed);
    }
    if (onRunner) {
      leftovers.swap(state_->ready);
    } else if (state_->scheduled) {
      // Every block already queued runs; then the queue is idle for good.
      lock.unlock();
      SerialPool::shared().nudge();
      lock.lock();
      state_->idle.wait(lock, [&] { return !state_->scheduled; });
    }
  }
  for (auto& block : leftovers) {
    runAs(static_cast<const SerialState*>(state_.get()), block);
    block = nullptr;
  }
}

}  // namespace brimvale::dispatch
