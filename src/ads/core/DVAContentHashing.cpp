#include "ads/core/DVAContentHashing.h"

#include <atomic>
#include <cmath>

#include "ads/core/DVALog.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVAScheduler.h"
#include "uikit/Application.h"
#include "uikit/ViewController.h"
#include "uikit/Window.h"

namespace brimvale::ads {

namespace {
// The limits of the interval between two captures an ad host may push: each capture reads every
// text on screen, so not more often than once a second.
constexpr DVALimits kTraversalIntervalLimits{1, 86400};
}  // namespace

// ---- the walk ----

std::shared_ptr<DVAViewHierarchyTraverser> DVAViewHierarchyTraverser::make() {
  return std::shared_ptr<DVAViewHierarchyTraverser>(new DVAViewHierarchyTraverser());
}

void DVAViewHierarchyTraverser::traverseView(uikit::View* root, TraversalBlock traversal, CompletionBlock completion) {
  if (!root || !traversal || !completion || traversing_) {
    if (completion) dispatch::main().async([completion = std::move(completion)] { completion(false); });
    return;
  }
  traversing_ = true;
  const std::uint64_t number = ++sequenceNumber_;
  auto visit = std::make_shared<TraversalBlock>(std::move(traversal));
  std::vector<uikit::View*> stack{root};
  while (!stack.empty()) {
    uikit::View* view = stack.back();
    stack.pop_back();
    SDKLowPrioritySerialQueue_.async([view, alive = view->lifetime(), visit, number] {
      dispatch::main().sync([&] {
        if (!alive.expired()) (*visit)(*view, number);
      });
    });
    for (uikit::View* subview : view->subviews()) stack.push_back(subview);
  }
  // The blocks hold the traverser, so it outlives the walk even when its owner lets go.
  SDKLowPrioritySerialQueue_.async([self = shared_from_this(), completion = std::move(completion)] {
    dispatch::main().async([self, completion] {
      completion(true);
      self->traversing_ = false;
    });
  });
}

// ---- content hashing ----

struct DVAContentHashingSession {
  explicit DVAContentHashingSession(std::size_t capacity) : contentQueue(capacity) {}
  // Owns the content queue and every capture: they are only touched on it.
  dispatch::SerialQueue serialQueue{"com.deviri.daraz.content-hashing"};
  DVAContentQueue contentQueue;
  std::shared_ptr<DVAViewHierarchyTraverser> traverser = DVAViewHierarchyTraverser::make();
};

struct DVAContentHashing::State {
  Environment environment;
  std::mutex mutex;
  std::shared_ptr<DVAContentHashingSession> session;
  std::function<void()> stopTrigger;  // set while on

  foundation::UserDefaults& defaults() const {
    return environment.defaults ? *environment.defaults : foundation::UserDefaults::standard();
  }
  std::shared_ptr<DVAContentHashingSession> currentSession() {
    std::lock_guard lock(mutex);
    return session;
  }
};

namespace {

// One tick's capture. Main thread only, except the capture itself, which the session's queue
// changes.
struct Tick {
  std::shared_ptr<DVAContentHashingSession> session;
  std::shared_ptr<DVAContent> content;
  int pendingTexts = 0;
  bool walkFinished = false;
  bool closed = false;
  std::function<void(bool)> done;
};

// Queued behind every text update of the tick, so the capture is whole when it is served.
void closeTick(const std::shared_ptr<Tick>& tick) {
  if (tick->closed) return;
  tick->closed = true;
  auto reportDone = [done = tick->done] {
    if (done) dispatch::main().async([done] { done(true); });
  };
  if (!tick->content) return reportDone();
  tick->session->serialQueue.async([session = tick->session, content = tick->content, reportDone] {
    if (!content->fingerprint().empty()) {
      session->contentQueue.deduplicate(*content);
      session->contentQueue.enqueueContent(content);
    }
    reportDone();
  });
}

void closeTickIfComplete(const std::shared_ptr<Tick>& tick) {
  if (tick->walkFinished && tick->pendingTexts == 0) closeTick(tick);
}

uikit::View* keyWindowRootView() {
  auto* window = uikit::Application::shared().keyWindow();
  auto* controller = window ? window->rootViewController() : nullptr;
  return controller && controller->isViewLoaded() ? &controller->view() : nullptr;
}

// The capture runs on the main queue from a scheduler of its own; the scheduler lives on the
// main thread, so starting and stopping it from elsewhere goes there.
std::function<void()> mainLoopTrigger(double intervalSeconds, dispatch::Block task) {
  auto scheduler = DVAScheduler::initWithInterval(intervalSeconds);
  // A stop on the main thread may come before a start posted from another thread.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  DVARunOnMainThread([scheduler, stopped, task = std::move(task)]() mutable {
    if (*stopped) return;
    scheduler->taskIDScheduledOnQueueBlock(&dispatch::main(), std::move(task));
    scheduler->start();
  });
  return [scheduler, stopped] {
    *stopped = true;
    DVARunOnMainThread([scheduler] { scheduler->stop(); });
  };
}

void capture(const std::shared_ptr<DVAContentHashing::State>& state, std::function<void(bool)> done) {
  auto session = state->currentSession();
  if (!session) {
    if (done) dispatch::main().async([done] { done(false); });
    return;
  }
  uikit::View* root = state->environment.rootView ? state->environment.rootView() : keyWindowRootView();
  auto tick = std::make_shared<Tick>();
  tick->session = session;
  tick->done = std::move(done);
  foundation::UserDefaults* defaults = &state->defaults();
  const auto textTimeout = state->environment.textTimeout;

  auto traversal = [tick, defaults](uikit::View& view, std::uint64_t sequenceNumber) {
    if (!tick->content) {
      tick->content = std::make_shared<DVAContent>(sequenceNumber, DVAContentSettings::read(*defaults));
    }
    auto* source = dynamic_cast<DVAContentTextSource*>(&view);
    if (!source) return;
    ++tick->pendingTexts;
    auto answered = std::make_shared<bool>(false);
    source->contentTextWithCompletion([tick, answered](std::string text) {
      if (*answered) return;
      *answered = true;
      if (tick->closed) return;  // too late: the tick has been taken as it was
      --tick->pendingTexts;
      if (!text.empty()) {
        tick->session->serialQueue.async(
            [content = tick->content, text = std::move(text)] { content->updateContentWithText(text); });
      }
      closeTickIfComplete(tick);
    });
  };
  auto completion = [tick, textTimeout](bool finished) {
    if (!finished) {
      if (tick->done) tick->done(false);
      return;
    }
    tick->walkFinished = true;
    if (tick->pendingTexts > 0) dispatch::main().after(textTimeout, [tick] { closeTick(tick); });
    closeTickIfComplete(tick);
  };
  session->traverser->traverseView(root, traversal, completion);
}

}  // namespace

DVAContentHashing::DVAContentHashing(Environment environment) : state_(std::make_shared<State>()) {
  state_->environment = std::move(environment);
}

DVAContentHashing::~DVAContentHashing() { stopContentHashing(); }

void DVAContentHashing::startContentHashing() {
  std::lock_guard lock(state_->mutex);
  if (state_->stopTrigger) return;
  auto& defaults = state_->defaults();
  auto capacity = DVABoundedIntegerFlag(defaults, "/deviri/ads/content_queue_maximum_capacity", 10, 0, 1000);
  double interval = 10;
  if (defaults.object("/deviri/ads/traversal_interval")) {
    double stored = defaults.doubleValue("/deviri/ads/traversal_interval");
    if (std::isfinite(stored) && stored > 0)
      interval = DVABoundedNumber("/deviri/ads/traversal_interval", stored, kTraversalIntervalLimits, interval);
  }
  state_->session = std::make_shared<DVAContentHashingSession>(static_cast<std::size_t>(capacity));
  auto trigger = state_->environment.periodicTrigger ? state_->environment.periodicTrigger : mainLoopTrigger;
  std::weak_ptr<State> weak = state_;
  state_->stopTrigger = trigger(interval, [weak] {
    if (auto state = weak.lock()) capture(state, {});
  });
}

void DVAContentHashing::stopContentHashing() {
  std::function<void()> stop;
  {
    std::lock_guard lock(state_->mutex);
    stop = std::move(state_->stopTrigger);
    state_->stopTrigger = nullptr;
  }
  if (stop) stop();
}

bool DVAContentHashing::isContentHashingOn() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<bool>(state_->stopTrigger);
}

std::optional<std::string> DVAContentHashing::fingerprintWithServedPenaltyDeduction() {
  auto session = state_->currentSession();
  if (!session) return std::nullopt;
  std::optional<std::string> fingerprint;
  // The take and the deduction run on the queue that owns the captures, so two requests never
  // serve the same score twice and never race a capture being taken.
  session->serialQueue.sync([&] {
    if (auto content = session->contentQueue.contentWithHighestScore()) {
      content->deductServedPenalty();
      fingerprint = content->fingerprint();
    }
  });
  return fingerprint;
}

void DVAContentHashing::captureContent(std::function<void(bool)> done) { capture(state_, std::move(done)); }

void DVAContentHashing::waitForContentQueue() {
  if (auto session = state_->currentSession()) session->serialQueue.sync([] {});
}

std::vector<DVAContentHashing::QueuedContent> DVAContentHashing::queuedContents() {
  std::vector<QueuedContent> result;
  auto session = state_->currentSession();
  if (!session) return result;
  session->serialQueue.sync([&] {
    for (auto number : session->contentQueue.sequenceNumbers()) {
      auto content = session->contentQueue.contentWithSequenceNumber(number);
      result.push_back({number, content->score(), content->fingerprint()});
    }
  });
  return result;
}

}  // namespace brimvale::ads
