#include "dispatch/Dispatch.h"

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <system_error>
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

// True on the shared pool's threads.
thread_local bool tPoolThread = false;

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

// The caller is also let go when the block is destroyed without running (posted to a queue that
// no longer takes blocks, or dropped at exit): a sync() never waits for a block that cannot run.
Block makeSyncBlock(Block block, const std::shared_ptr<SyncWait>& wait) {
  std::shared_ptr<void> release(nullptr, [wait](void*) { wait->finish(); });
  return [block = std::move(block), wait, release, inherited = callerChain()]() mutable {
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

// ---- the shared pool: serial queues and the global queue ----
//
// Queues own no thread: a serial queue with work waits in the shared pool's run list, and a pool
// worker takes it, runs its next block, and puts it back at the end of the list while it has
// more (one block at a time per queue, in order; queues take turns). A block for the global
// queue is a queue of its own with that one block, so global blocks start in the order they
// were posted and run side by side.
//
// The pool keeps one worker while idle and starts a second at once when work comes while the
// first is busy. Beyond that a watcher thread adds a worker while queues wait, every worker is
// busy and none has finished a block for a little while, so blocks that block (a sync() onto
// another queue, a wait on another queue's block, a network wait) cannot starve the rest. Extra
// workers leave after a short idle time. Delayed blocks wait in their queue; the watcher wakes
// for the earliest, and leaves too once it has no timer to keep and nothing waits.
//
// At exit the pool's threads are stopped and joined by an exit handler registered with the first
// of them (or with the first stopAtExit(), whose stops then run before it), so it runs before the
// destructors of the static objects made before then (and of the shared libraries) that blocks
// may use. Blocks not yet started are dropped then, and blocks
// posted later are dropped at once (a sync() returns); a block already running is waited for,
// but only for a while: it may be waiting on the main thread, which is exiting.

namespace {

// A serial queue's blocks and its place in the shared pool.
struct SerialState {
  explicit SerialState(std::string l) : label(std::move(l)) {}
  std::string label;
  // The queue its blocks run as (what isCurrent() asks about): the queue itself, or the global
  // queue for one of its blocks.
  const void* identity = this;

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
  // Workers kept while there is no work, and started without delay when work finds them busy.
  static constexpr std::size_t kMinThreads = 1;
  static constexpr std::size_t kPromptThreads = 2;
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kRetireAfter = std::chrono::seconds(2);
  // A queue that waits this long while no worker finishes a block gets a new worker.
  static constexpr auto kStalled = std::chrono::milliseconds(25);
  // How long the exit waits for blocks still running.
  static constexpr auto kExitWait = std::chrono::seconds(5);

  // A delayed block's queue: a serial queue is held weakly (it may go first, taking its delayed
  // blocks with it), a global block strongly (nothing else holds it).
  struct Timer {
    std::weak_ptr<SerialState> queue;
    std::shared_ptr<SerialState> owned;
  };

  std::mutex m;
  std::condition_variable cv;       // workers wait here for queues
  std::condition_variable watchCv;  // the watcher waits here for timers and stalls
  std::deque<std::shared_ptr<SerialState>> runnable;
  // When each queue's delayed blocks fall due.
  std::multimap<Clock::time_point, Timer> timers;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool watching = false;
  Clock::time_point lastProgress = Clock::now();  // a worker last finished a block
  // Every pool thread not yet ended; an ended one waits in `ended` to be joined by the next to
  // end, or by the exit.
  std::list<std::thread> live;
  std::thread ended;
  std::condition_variable exitCv;  // the exit waits here for the busy threads
  bool exiting = false;
  bool exitRegistered = false;
  bool startFailed = false;  // the last start of a pool thread failed (said once until one starts)
  pid_t owner = 0;           // the process whose exit stops the threads
  // The stops given to stopAtExit(), in order. Each runs once: from an exit handler of its own,
  // or, when it came after the exit had reached the pool's handler (a thread was still setting up
  // what it stops), from that handler before and while it waits for the blocks.
  struct ExitStop {
    void (*stop)();
    bool ran = false;
  };
  std::vector<ExitStop> stops;

  static SerialPool& shared() {
    static auto* pool = new SerialPool();  // never destroyed: queues may post during exit
    return *pool;
  }

  void schedule(std::shared_ptr<SerialState> queue) {
    {
      std::lock_guard lock(m);
      if (!exiting) {
        runnable.push_back(std::move(queue));
        wakeLocked();
        return;
      }
    }
    drop(queue);
  }

  void addTimer(Clock::time_point due, const std::shared_ptr<SerialState>& queue, bool owned) {
    std::lock_guard lock(m);
    if (exiting) return;  // nothing runs any more
    timers.emplace(due, owned ? Timer{{}, queue} : Timer{queue, nullptr});
    watchLocked();
  }

  // A scheduled queue that will not run: its ready blocks go (outside every lock: their captures
  // may post) and it is idle, so that whoever waits for it goes on.
  static void drop(const std::shared_ptr<SerialState>& queue) {
    std::deque<Block> dropped;
    {
      std::lock_guard lock(queue->m);
      dropped.swap(queue->ready);
      queue->scheduled = false;
      queue->idle.notify_all();
    }
  }

  void wakeLocked() {
    if (idle > 0) {
      cv.notify_one();
    } else if (threads < kPromptThreads) {
      spawnLocked();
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
    if (exiting) return;
    ++threads;
    if (startLocked(&SerialPool::work)) return;
    --threads;
    watchLocked();  // which tries again while queues wait
  }

  void watchLocked() {
    if (exiting) return;
    if (!watching) watching = startLocked(&SerialPool::watch);
    watchCv.notify_one();
  }

  using Loop = void (SerialPool::*)(std::unique_lock<std::mutex>&);

  // Starts a pool thread running `loop` with the pool's lock held; it ends when the loop returns.
  // False when the system would not start one (the player's tasks used up): the work waits for
  // the next worker that starts, when more work comes or the watcher looks again, and the app
  // goes on.
  bool startLocked(Loop loop) {
    registerExitLocked();
    const auto self = live.emplace(live.end());
    try {
      // The thread takes the lock first, so `*self` is set before it looks.
      *self = std::thread([this, loop, self] {
        tPoolThread = true;
        std::unique_lock lock(m);
        (this->*loop)(lock);
        // The thread before it to end is joined here, this one by the next or by the exit.
        std::thread previous = std::exchange(ended, std::move(*self));
        live.erase(self);
        exitCv.notify_all();
        lock.unlock();
        if (previous.joinable()) previous.join();
      });
    } catch (const std::system_error& error) {
      live.erase(self);
      if (!startFailed) std::fprintf(stderr, "brimvale dispatch: a pool thread could not be started: %s\n", error.what());
      startFailed = true;
      return false;
    }
    startFailed = false;
    return true;
  }

  void registerExitLocked() {
    if (exitRegistered) return;
    exitRegistered = true;
    owner = ::getpid();
    std::atexit([] { shared().stopAtExit(); });
  }

  // The exit handler: drops what has not started, lets the idle threads go, waits a while for
  // the busy ones and joins every thread that ended. Called from one of the pool's own blocks
  // (the block called exit), it does not wait for that thread.
  void stopAtExit() {
    if (::getpid() != owner) return;  // a forked child: the threads are its parent's
    std::deque<std::shared_ptr<SerialState>> notRun;
    std::multimap<Clock::time_point, Timer> notDue;
    std::unique_lock lock(m);
    exiting = true;
    notRun.swap(runnable);
    notDue.swap(timers);
    cv.notify_all();
    watchCv.notify_all();
    lock.unlock();
    for (const auto& queue : notRun) drop(queue);
    notRun.clear();
    notDue.clear();
    lock.lock();
    const std::size_t mine = tPoolThread ? 1 : 0;
    const auto until = Clock::now() + kExitWait;
    for (;;) {
      runStopsLocked(lock);
      const bool done = exitCv.wait_until(lock, until, [&] { return live.size() == mine || stopWaitsLocked(); });
      if (done && live.size() == mine) break;
      if (!done) {
        std::fprintf(stderr, "brimvale dispatch: blocks still running at exit, left behind: %zu\n", live.size() - mine);
        break;
      }
    }
    std::thread last = std::move(ended);
    lock.unlock();
    if (last.joinable()) last.join();
  }

  bool stopWaitsLocked() const {
    return std::any_of(stops.begin(), stops.end(), [](const ExitStop& s) { return !s.ran; });
  }

  // Runs the stops not yet run, newest first, each outside the lock (a stop may post).
  void runStopsLocked(std::unique_lock<std::mutex>& lock) {
    for (auto at = stops.size(); at-- > 0;) {
      if (stops[at].ran) continue;
      stops[at].ran = true;
      void (*stop)() = stops[at].stop;
      lock.unlock();
      stop();
      lock.lock();
      at = stops.size();  // another may have come meanwhile
    }
  }

  // One stop's exit handler: the newest stop not yet run is its own, unless the pool's handler
  // ran it.
  static void runNewestStop() {
    SerialPool& pool = shared();
    std::unique_lock lock(pool.m);
    for (auto at = pool.stops.size(); at-- > 0;) {
      if (pool.stops[at].ran) continue;
      pool.stops[at].ran = true;
      void (*stop)() = pool.stops[at].stop;
      lock.unlock();
      stop();
      return;
    }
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
    runAs(queue->identity, block);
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

  void work(std::unique_lock<std::mutex>& lock) {
    pthread_setname_np(pthread_self(), "dispatch-pool");
    for (;;) {
      if (exiting) break;
      if (!runnable.empty()) {
        auto queue = std::move(runnable.front());
        runnable.pop_front();
        // The others wait behind busy workers: the watcher keeps an eye on them.
        if (!runnable.empty() && idle == 0) watchLocked();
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
  // that needs another queue to run). It leaves after a short time with nothing to watch, and is
  // started again by the next timer or the next queue that finds every worker busy.
  void watch(std::unique_lock<std::mutex>& lock) {
    pthread_setname_np(pthread_self(), "dispatch-watch");
    for (;;) {
      if (exiting) break;
      const auto now = Clock::now();
      std::vector<std::shared_ptr<SerialState>> due;
      while (!timers.empty() && timers.begin()->first <= now) {
        Timer& timer = timers.begin()->second;
        if (auto queue = timer.owned ? timer.owned : timer.queue.lock()) due.push_back(std::move(queue));
        timers.erase(timers.begin());
      }
      if (!due.empty()) {
        lock.unlock();
        for (const auto& queue : due) promote(queue);
        due.clear();
        lock.lock();
        continue;
      }
      // A queue that is gone took its delayed blocks with it: nothing to wake for.
      std::erase_if(timers, [](const auto& entry) { return !entry.second.owned && entry.second.queue.expired(); });
      const bool waiting = !runnable.empty() && idle == 0;
      if (waiting && now - lastProgress >= kStalled && threads < kMaxThreads) {
        spawnLocked();
        lastProgress = now;  // give the new worker its turn before judging again
      }
      if (!waiting && timers.empty()) {
        if (watchCv.wait_for(lock, kRetireAfter) == std::cv_status::timeout && timers.empty() &&
            (runnable.empty() || idle > 0)) {
          break;
        }
        continue;
      }
      auto wake = timers.empty() ? Clock::time_point::max() : timers.begin()->first;
      if (waiting) wake = std::min(wake, now + kStalled);
      if (wake == Clock::time_point::max()) {
        watchCv.wait(lock);
      } else {
        watchCv.wait_until(lock, wake);
      }
    }
    watching = false;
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

// The pool's first worker starts with the first block posted: a queue that is made and never
// used (user defaults that are only read, say) starts no thread.
SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {}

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
  SerialPool::shared().addTimer(due, state_, /*owned=*/false);
}

const std::string& SerialQueue::label() const { return state_->label; }

bool SerialQueue::isCurrent() const { return inCurrentChain(state_->identity); }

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
    bool schedule = false;
    if (!state_->stopping) {
      state_->stopping = true;
      promoteDue(state_->delayed, state_->ready, Clock::now());
      discarded.swap(state_->delayed);
      // A delayed block that fell due before the pool woke for it is ready now, in a queue that
      // nothing has scheduled: unless it runs here, the pool would run it after this returns,
      // once the queue's owner (and what the block captured) may be gone.
      if (!onRunner && !state_->ready.empty() && !state_->scheduled) schedule = state_->scheduled = true;
    }
    if (schedule) {
      lock.unlock();
      SerialPool::shared().schedule(state_);
      lock.lock();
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
    runAs(state_->identity, block);
    block = nullptr;
  }
}

// ---- the global queue ----

namespace {

// Each block is a queue of its own in the shared pool, run as the global queue.
class GlobalQueue final : public Queue {
public:
  void async(Block block) override {
    auto queue = blockQueue();
    enqueue(queue, block);
  }

  void sync(Block block) override {
    if (isCurrent()) programmingError("sync() onto queue \"global\" from a block running on it");
    auto wait = std::make_shared<SyncWait>();
    async(makeSyncBlock(std::move(block), wait));
    SerialPool::shared().nudge();
    wait->wait();
  }

  void after(std::chrono::milliseconds delay, Block block) override {
    auto queue = blockQueue();
    const auto due = dueIn(delay);
    queue->delayed.emplace(DelayKey{due, 0}, std::move(block));
    SerialPool::shared().addTimer(due, queue, /*owned=*/true);
  }

  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return inCurrentChain(this); }

private:
  std::shared_ptr<SerialState> blockQueue() const {
    auto queue = std::make_shared<SerialState>(label_);
    queue->identity = this;
    return queue;
  }

  std::string label_ = "global";
};

}  // namespace

Queue& global() {
  static auto* queue = new GlobalQueue();  // never destroyed: blocks may be posted during exit
  return *queue;
}

void stopAtExit(void (*stop)()) {
  {
    SerialPool& pool = SerialPool::shared();
    std::lock_guard lock(pool.m);
    pool.registerExitLocked();  // before `stop`, so it runs after it
    pool.stops.push_back({stop});
    pool.exitCv.notify_all();  // an exit waiting for the blocks runs it now
  }
  std::atexit(&SerialPool::runNewestStop);
}

}  // namespace brimvale::dispatch
