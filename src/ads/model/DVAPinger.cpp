/*
 * Sends pings over HTTP and keeps the retry URLs of unconfirmed ones in the user defaults, grouped
 * by key. Sends, changes to the stored groups and retry passes run on one serial queue, which
 * stands in for a lock. A ping with a retry URL is stored first, sent next and removed on success;
 * what remains is sent again by the passes that start() schedules, until its count runs out.
 * Queued work holds the pinger weakly, so it doesn't keep the pinger alive.
 */
#include "ads/model/DVAPinger.h"

#include <chrono>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACoreFetchRules.h"
#include "ads/model/DVAFlagStore.h"
#include "foundation/Url.h"

namespace brimvale::ads {
namespace {

// No group grows without bound, whatever the server sends.
constexpr std::int64_t kMostRetryURLsPerGroup = 1000;

// A malformed record or a missing count reads as 0, which makes the next pass drop the entry. A
// fractional count is cut down, 2.9 to 2.
std::int64_t retryCountOf(const foundation::Value& record) {
  auto dictionary = record.get<foundation::Dictionary>();
  if (!dictionary) return 0;
  auto it = dictionary->find(kDVAPingerRetryCountKey);
  if (it == dictionary->end()) return 0;
  if (auto i = it->second.get<std::int64_t>()) return *i;
  if (auto d = it->second.get<double>()) return static_cast<std::int64_t>(*d);
  return 0;
}

// Anything but a stored true means the ping goes as the app's own.
bool isGuestRecord(const foundation::Value& record) {
  auto dictionary = record.get<foundation::Dictionary>();
  if (!dictionary) return false;
  auto it = dictionary->find(kDVAPingerRetryAsGuestKey);
  auto guest = it == dictionary->end() ? nullptr : it->second.get<bool>();
  return guest && *guest;
}

std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

}  // namespace

DVAPinger& DVAPinger::sharedInstance() {
  static auto* instance = new std::shared_ptr<DVAPinger>(create(foundation::UserDefaults::standard()));
  return **instance;
}

// Shared ownership is required: the methods reach the object through weak_from_this(), which is
// empty for an instance not held by a shared_ptr, and their queued work would then do nothing.
std::shared_ptr<DVAPinger> DVAPinger::create(foundation::UserDefaults& defaults, network::HttpClient& client) {
  return std::make_shared<DVAPinger>(defaults, client);
}

DVAPinger::DVAPinger(foundation::UserDefaults& defaults, network::HttpClient& client)
    : defaults_(&defaults),
      client_(&client),
      lockQueue_(std::make_shared<dispatch::SerialQueue>("com.deviri.daraz.pinger")) {
  DVAFlagStore flags(defaults);
  // A count of 0 or text that is no number would keep nothing: those take the default.
  maximumRetryURLCount_ = flags.count("maximum_retry_url_count", 10, kMostRetryURLsPerGroup);
  URLRetryCount_ = flags.integer("url_time_to_live", 3);
}

DVAPinger::~DVAPinger() = default;

void DVAPinger::pingURLStringQueueCompletionBlock(const std::string& url, dispatch::Queue* queue,
                                                  Completion completion, bool guest) {
  // Without a queue the outcome is not reported at all, even when a completion is given.
  auto complete = [queue, completion = std::move(completion)](bool success) {
    if (queue && completion) queue->async([completion, success] { completion(success); });
  };
  if (url.empty() || !foundation::Url::parse(url)) {
    complete(false);
    return;
  }
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  // Nothing is stored on this path, so a failed ping is not tried again. If the pinger is gone by
  // the time this runs, the caller still hears of a failure.
  lockQueue_->async([weak, url, complete, guest] {
    if (auto self = weak.lock()) {
      self->sendPing(url, complete, guest);
    } else {
      complete(false);
    }
  });
}

// On the lock queue; `onLockQueue` runs there too.
void DVAPinger::sendPing(const std::string& url, Completion onLockQueue, bool guest) {
  // Marks the URL as in flight until its reply is handled; a retry pass leaves marked URLs alone.
  pingedURLs_.insert(url);
  network::HttpRequest request;
  request.url = url;
  request.guest = guest;
  request.allowRedirect = [](const std::string&) { return true; };
  // The app's own ping goes on as the app's only while the ad host redirects it to itself.
  if (!guest) {
    request.guestFromRedirect = [adHost = DVAAdServerBaseURL()](const std::string& next) {
      return !DVAGoesToTheAdHost(next, adHost);
    };
  }
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  // The reply holds the queue itself, so the completion still gets its turn there after the pinger
  // has been freed.
  auto queue = lockQueue_;
  client_->start(std::move(request), [weak, queue, url, onLockQueue](network::HttpResponse response) {
    // Only the 2xx range is a success: 204 passes, 304 does not.
    bool success = response.ok() && response.status >= 200 && response.status <= 299;
    queue->async([weak, url, onLockQueue, success] {
      if (auto self = weak.lock()) {
        // Erasing by iterator takes out a single entry, never all equal ones.
        if (auto it = self->pingedURLs_.find(url); it != self->pingedURLs_.end()) self->pingedURLs_.erase(it);
      }
      onLockQueue(success);
    });
  });
}

void DVAPinger::pingWithRetryGroupKeyURLRetryURLString(const std::string& groupKey, const std::string& url,
                                                       const std::string& retryURL, bool guest) {
  if (groupKey.empty() || url.empty() || retryURL.empty()) return;
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  lockQueue_->async([weak, groupKey, url, retryURL, guest] {
    auto self = weak.lock();
    if (!self) return;
    // Stored before sending, so that a crash or a lost reply leaves the retry URL behind for a
    // later pass.
    self->storeLocked(retryURL, groupKey, guest);
    if (!foundation::Url::parse(url)) return;  // never sent: the retry URL stays for the passes
    self->sendPing(
        url,
        [weak, groupKey, retryURL](bool success) {
          // A failure needs no work here, as the entry is already stored with its full count.
          if (auto self = weak.lock(); self && success) self->removeLocked(retryURL, groupKey);
        },
        guest);
  });
}

void DVAPinger::storeRetryURLStringRetryGroupKey(const std::string& retryURL, const std::string& groupKey) {
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  lockQueue_->async([weak, retryURL, groupKey] {
    if (auto self = weak.lock()) self->storeLocked(retryURL, groupKey);
  });
}

void DVAPinger::removeRetryURLStringRetryGroupKey(const std::string& retryURL, const std::string& groupKey) {
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  lockQueue_->async([weak, retryURL, groupKey] {
    if (auto self = weak.lock()) self->removeLocked(retryURL, groupKey);
  });
}

// Must run on the lock queue, because it reads, changes and writes back whole defaults values. A
// URL already in the group keeps its remaining count and guest mark; storing it again renews
// nothing.
void DVAPinger::storeLocked(const std::string& retryURL, const std::string& groupKey, bool guest) {
  if (retryURL.empty() || groupKey.empty()) return;
  // Passes find groups only through this list of keys, so a new group has to be entered here or
  // its URLs would never be retried.
  auto keys = defaults_->array(kDVAPingerRetryGroupKeysKey).value_or(foundation::Array{});
  bool known = false;
  for (const auto& key : keys)
    if (auto s = key.get<std::string>(); s && *s == groupKey) known = true;
  if (!known) {
    keys.push_back(groupKey);
    defaults_->set(kDVAPingerRetryGroupKeysKey, keys);
  }
  auto group = defaults_->dictionary(groupKey).value_or(foundation::Dictionary{});
  // With the default limit of 10, an eleventh URL is dropped and the ten older ones stay.
  if (static_cast<std::int64_t>(group.size()) < maximumRetryURLCount_ && !group.count(retryURL)) {
    foundation::Dictionary record{{kDVAPingerRetryCountKey, URLRetryCount_}};
    if (guest) record[kDVAPingerRetryAsGuestKey] = true;
    group[retryURL] = std::move(record);
    defaults_->set(groupKey, group);
  }
  // These are reports that must survive a crash right after.
  defaults_->synchronize();
}

void DVAPinger::removeLocked(const std::string& retryURL, const std::string& groupKey) {
  if (retryURL.empty() || groupKey.empty()) return;
  auto group = defaults_->dictionary(groupKey);
  // An unknown group or URL ends here without a write. The group's key stays listed even when its
  // last URL goes.
  if (!group || group->erase(retryURL) == 0) return;
  defaults_->set(groupKey, *group);
  defaults_->synchronize();
}

void DVAPinger::pingRetryURLs() {
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  lockQueue_->async([weak] {
    if (auto self = weak.lock()) self->retryPassLocked();
  });
}

// A count of 3 gives three retries: successive passes store 2, 1 and 0 and send each time, and the
// fourth finds 0 and drops the entry. The count is lowered at sending, whatever the reply turns
// out to be.
void DVAPinger::retryPassLocked() {
  auto keys = defaults_->array(kDVAPingerRetryGroupKeysKey);
  if (!keys) return;
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  bool changed = false;
  for (const auto& key : *keys) {
    auto groupKey = key.get<std::string>();
    if (!groupKey) continue;
    auto group = defaults_->dictionary(*groupKey);
    if (!group) continue;
    foundation::Dictionary kept;
    std::vector<std::pair<std::string, bool>> toPing;  // with whether it goes as a guest
    for (const auto& [retryURL, record] : *group) {
      if (pingedURLs_.count(retryURL)) {
        // Still in flight, so it is kept with its count unspent. This also holds back a URL that
        // an earlier group sent in this same pass.
        kept[retryURL] = record;
        continue;
      }
      std::int64_t left = retryCountOf(record);
      if (left < 1) continue;
      // A count of 1 or more can only have come from a dictionary, so there is one to dereference
      // here.
      auto lowered = *record.get<foundation::Dictionary>();
      lowered[kDVAPingerRetryCountKey] = left - 1;
      kept[retryURL] = std::move(lowered);
      toPing.emplace_back(retryURL, isGuestRecord(record));
    }
    // Written before the pings end, so a success removes its entry from what is stored. A group
    // the pass left as it was is not written again (a pass runs every minute).
    if (kept != *group) {
      defaults_->set(*groupKey, kept);
      changed = true;
    }
    for (const auto& [retryURL, guest] : toPing) {
      // The completions are posted to this same serial queue, so they run after the whole pass has
      // ended and removeLocked reads the group as written above.
      sendPing(
          retryURL,
          [weak, groupKey = *groupKey, url = retryURL](bool success) {
            if (auto self = weak.lock(); self && success) self->removeLocked(url, groupKey);
          },
          guest);
    }
  }
  if (changed) defaults_->synchronize();
}

// May be called again: the scheduler is made once and keeps its first interval, and later calls
// just start it again.
void DVAPinger::start() {
  DVAFlagStore flags(*defaults_);
  // An interval of 0 or less would spin: such values take the default; others stay within limits.
  const double interval = flags.interval("ping_interval", 60.0, kDVAPushedIntervalLimits);
  const double first = flags.interval("first_ping_interval", 3.0, kDVAPushedIntervalLimits);
  std::weak_ptr<DVAPinger> weak = weak_from_this();
  lockQueue_->async([weak, interval] {
    auto self = weak.lock();
    if (!self) return;
    // Decided on the lock queue, so two overlapping calls can't both create a scheduler or add the
    // pass task twice.
    const bool isNew = !self->scheduler_;
    if (isNew) self->scheduler_ = DVAScheduler::initWithInterval(interval);
    auto scheduler = self->scheduler_;
    auto queue = self->lockQueue_;
    dispatch::main().async([weak, scheduler, queue, isNew] {
      // The task keeps the queue it is posted to.
      if (isNew) {
        scheduler->taskIDScheduledOnQueueBlock(queue.get(), [weak, queue] {
          if (auto self = weak.lock()) self->retryPassLocked();
        });
      }
      scheduler->start();
    });
  });
  // With the defaults, 3 is below 60, so an extra pass runs after 3 seconds instead of leaving
  // stored URLs for a full minute. A first interval no shorter than the regular one adds nothing.
  if (first < interval) {
    lockQueue_->after(milliseconds(first), [weak] {
      if (auto self = weak.lock()) self->retryPassLocked();
    });
  }
}

// Null until the work queued by start() has run. Waiting on the lock queue lets earlier calls
// finish first, so this must not be called from that queue.
std::shared_ptr<DVAScheduler> DVAPinger::scheduler() {
  std::shared_ptr<DVAScheduler> s;
  lockQueue_->sync([&] { s = scheduler_; });
  return s;
}

std::size_t DVAPinger::pingsInFlight() {
  std::size_t n = 0;
  // Waits for the lock queue too, so pings requested earlier are already counted unless their
  // replies have been handled.
  lockQueue_->sync([&] { n = pingedURLs_.size(); });
  return n;
}

}  // namespace brimvale::ads
