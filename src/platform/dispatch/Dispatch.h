#pragma once
// Work queues: the main queue, serial queues, a concurrent queue, delayed blocks and once.
//
// - main(): the GLib default main context, run by the main loop (gtk_main / g_main_loop_run).
//   Blocks posted before the loop runs are kept and run, in order, once it does.
// - SerialQueue: blocks run one at a time in FIFO order, on a small pool of threads that all
//   queues share (a queue owns no thread).
// - global(): a concurrent queue on the same pool; blocks start in FIFO order.
//
// Shutdown rule: destroying a SerialQueue (or calling shutdown()) *drains* it: every block
// already posted runs before the worker exits; blocks posted after shutdown() are discarded
// (including blocks the draining blocks post, and sync() calls, which then return at once).
// Blocks must not throw.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brimvale::dispatch {

using Block = std::function<void()>;

class Queue {
public:
  virtual ~Queue() = default;
  virtual void async(Block block) = 0;
  // Runs the block on the queue and waits for it. Calling sync() onto the queue you are running
  // on is a programming error (it would deadlock) and is caught by an assertion.
  virtual void sync(Block block) = 0;
  // Runs the block on the queue no sooner than `delay` from now (millisecond precision).
  virtual void after(std::chrono::milliseconds delay, Block block) = 0;
  virtual const std::string& label() const = 0;
  // True when called from a block this queue is running, or from a block another queue runs for
  // a sync() made from this queue. The main queue counts the main thread as current throughout.
  virtual bool isCurrent() const = 0;
};

// The main queue: blocks run on the thread that runs the GLib default main context.
Queue& main();

// True on the process's main thread (the one that ran static initialisation and runs the loop).
bool isMainThread();

// Runs the GLib default main context until `done()` is true or `timeout` passes; returns done().
// For tests and for code that must wait on the main thread without blocking the loop; only
// callable on the main thread. `done` is checked at least every few milliseconds.
bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class SerialQueue final : public Queue {
public:
  explicit SerialQueue(std::string label);
  // Drains, then returns once the queue's last block has run; run from one of the queue's own
  // blocks (a finished block's captures held the queue's owner), it runs the queued blocks in
  // place instead.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Block block) override;
  void sync(Block block) override;
  void after(std::chrono::milliseconds delay, Block block) override;
  const std::string& label() const override;
  bool isCurrent() const override;
  // Stops accepting blocks, runs the ones already queued (delayed blocks that are not yet due
  // are discarded), and waits until they have run. Idempotent. Called from one of the queue's own blocks
  // (its owner let go there), it runs the queued blocks in place and the worker ends on its own;
  // from a block that waits on this queue through sync() it is a programming error.
  void shutdown();

private:
  void stop(bool destroying);
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide concurrent queue: its blocks start in the order they were posted and run side
// by side on the pool that the serial queues share, which grows while every worker is busy, so
// blocks that run for long cannot starve the others. The ad code and the store stand-in run
// background work on it.
Queue& global();

// Runs `stop` when the program exits: before the exit handlers registered before this call and
// the destructors of the static objects made before it, and before the shared pool's threads are
// stopped. For an owner of threads of its own, registered as it starts the first (after what it
// uses is set up): a thread that outlives the exit handlers runs against what they tear down. A
// thread that blocks may wait on must stop here (ending those waits) so the pool can join its own.
// Given after the exit has begun to wait for the pool's blocks (a thread was still setting up when
// another called exit), `stop` runs at once on the exiting thread, before that wait goes on.
//
// The pool's threads are joined at exit too: blocks not yet started are dropped, blocks posted
// later are dropped at once (a sync() returns without running its block), and blocks still running
// are waited for a few seconds (they may wait on the main thread, which is exiting).
void stopAtExit(void (*stop)());

// Runs `block` exactly once per flag, process-wide, even under concurrent callers.
using OnceFlag = std::once_flag;
inline void once(OnceFlag& flag, const Block& block) { std::call_once(flag, block); }

}  // namespace brimvale::dispatch
