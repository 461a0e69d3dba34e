#include "ads/core/DVALog.h"

#include <glib.h>

#include <atomic>
#include <mutex>

#include "ads/core/DVABounds.h"
#include "dispatch/MainThread.h"
#include "foundation/Log.h"
#include "foundation/Text.h"

namespace brimvale::ads {

dispatch::Queue& DVALoggingQueue() {
  // Never released: lines queued during process exit still print.
  static auto* queue = new dispatch::SerialQueue("com.deviri.daraz.logging");
  return *queue;
}

std::string DVAEscapedForConsole(std::string_view text) { return foundation::text::escapedForConsole(text); }

void DVALog(std::string message) {
  DVALoggingQueue().async([text = DVAEscapedForConsole(message)] { foundation::log::line(text); });
}

DVALogger& DVALogger::sharedInstance() {
  static DVALogger logger;
  return logger;
}

void DVALogger::logPublicMessage(const std::string& message) { DVALog("<Deviri> " + message); }

void DVALogVerbatim(std::string message) {
  DVALoggingQueue().async([text = std::move(message)] { foundation::log::line(text); });
}

void DVALogger::logPublicMessageVerbatim(const std::string& message) { DVALogVerbatim("<Deviri> " + message); }

void DVARunOnMainThread(dispatch::Block block) { dispatch::runOnMain(std::move(block)); }

// The main-loop source: keeps the timer alive while scheduled.
struct DVABlockTimer::Source {
  std::mutex mutex;
  guint id = 0;
  std::shared_ptr<DVABlockTimer> keepAlive;
};

DVABlockTimer::DVABlockTimer(double interval, bool repeats, double tolerance, Block block)
    : interval_(interval), repeats_(repeats), tolerance_(tolerance > 0 ? tolerance : 0),
      block_(std::move(block)), source_(std::make_shared<Source>()) {}

DVABlockTimer::~DVABlockTimer() = default;

std::shared_ptr<DVABlockTimer> DVABlockTimer::scheduledTimerWithTimeInterval(double interval,
                                                                             bool repeats,
                                                                             double tolerance,
                                                                             Block block) {
  auto timer = std::make_shared<DVABlockTimer>(interval, repeats, tolerance, std::move(block));
  timer->schedule();
  return timer;
}

void DVABlockTimer::schedule() {
  // Saturating, and never 0 for a repeating timer: that would run the block on every turn of
  // the main loop.
  guint ms = DVASaturatingMilliseconds(interval_);
  if (repeats_ && ms == 0) ms = 1;
  std::lock_guard lock(source_->mutex);
  source_->keepAlive = shared_from_this();
  GSource* s = g_timeout_source_new(ms);
  // The callback gets the shared state, owned by the source itself, never the timer: another
  // thread may invalidate the timer and drop its last reference while the source is dispatching.
  g_source_set_callback(s, &DVABlockTimer::fire, new std::shared_ptr<Source>(source_),
                        [](void* state) { delete static_cast<std::shared_ptr<Source>*>(state); });
  source_->id = g_source_attach(s, g_main_context_default());
  g_source_unref(s);
}

int DVABlockTimer::fire(void* state) {
  Source& source = **static_cast<std::shared_ptr<Source>*>(state);
  std::shared_ptr<DVABlockTimer> hold;
  {
    std::lock_guard lock(source.mutex);
    hold = source.keepAlive;
  }
  if (!hold) return G_SOURCE_REMOVE;
  if (hold->block_) hold->block_(*hold);
  std::lock_guard lock(hold->source_->mutex);
  if (hold->repeats_ && hold->source_->keepAlive) return G_SOURCE_CONTINUE;
  // The source ends with this return; `hold` keeps the timer until the lock is released.
  hold->source_->id = 0;
  hold->source_->keepAlive.reset();
  return G_SOURCE_REMOVE;
}

void DVABlockTimer::invalidate() {
  std::shared_ptr<DVABlockTimer> release;
  std::lock_guard lock(source_->mutex);
  if (source_->id != 0) {
    if (GSource* s = g_main_context_find_source_by_id(g_main_context_default(), source_->id))
      g_source_destroy(s);
    source_->id = 0;
  }
  release = std::move(source_->keepAlive);
}

bool DVABlockTimer::isValid() const {
  std::lock_guard lock(source_->mutex);
  return source_->keepAlive != nullptr;
}

}  // namespace brimvale::ads
