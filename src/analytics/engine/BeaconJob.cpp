// The send decision and the start of an upload.
#include "analytics/engine/BeaconJob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

namespace {
// JobTriggerPolicyTable[trigger][policy 0 or 1]: non-zero commits.
constexpr std::uint32_t kJobTriggerPolicyTable[3][2] = {{1, 1}, {1, 0}, {0, 0}};
}  // namespace

// The stored "bkBrake" wins whenever it is present. When the key is missing, the last value seen
// stays in force, so the brake does not fall back to zero by itself.
std::uint32_t BeaconJob::brake() const {
  if (auto stored = client_.config.stringWithKey("bkBrake"))
    brake_ = static_cast<std::uint32_t>(integerValueOf(*stored));
  return brake_;
}

bool BeaconJob::ready() const { return client_.session.sessionStatus() != 0 && !jobRunning_; }

// "lastPostInterval" holds a point in time, not a duration. The result is -1 when nothing was ever
// posted, and also negative when the clock was set back behind the last post; callers treat both
// alike.
double BeaconJob::elapsedTimeFromPost() const {
  auto last = client_.config.doubleWithKey("lastPostInterval");
  if (!last) return -1;
  return client_.now() - *last;
}

// Levels 1, 2 and 3 ask for 4, 8 and 24 hours since the last post, and other values do not hold
// back. A post 18000 seconds (5 hours) ago passes level 1 but not level 2.
bool BeaconJob::brakePass() {
  double elapsed = elapsedTimeFromPost();
  if (elapsed <= 0) return true;
  switch (brake()) {
    case 1: return elapsed >= 14400;
    case 2: return elapsed >= 28800;
    case 3: return elapsed >= 86400;
    default: return true;
  }
}

// A pending delayed job blocks new ones until beginPerformJobDelay() clears bLatencyJob_.
bool BeaconJob::shouldCommitJob(int trigger) {
  if (bLatencyJob_ || client_.session.appBeKilling() || client_.env().access().empty()) return false;
  double elapsed = elapsedTimeFromPost();
  bool neverPosted = elapsed < 0;
  auto& app = client_.app;
  switch (app.reportPolicy()) {
    case 0:
      return neverPosted || elapsed > 15;
    case 1:
      // The range check keeps the table index valid; under this policy only trigger 0 commits.
      return trigger >= 0 && trigger <= 2 && kJobTriggerPolicyTable[trigger][1] != 0;
    case 6:
      return neverPosted || elapsed > app.logSendInterval();
    case 8:
      // In the background the time since the last post plays no part. In the foreground the wait
      // is 36 hours with background tasks enabled, otherwise 3 hours.
      if (client_.session.appInBackGround()) return app.backgroundTaskEnabled();
      return neverPosted || elapsed > (app.backgroundTaskEnabled() ? 129600 : 10800);
    default:
      return false;
  }
}

// Sets the flag that preparePerformJob() branches on. A negative elapsed time (never posted)
// matches neither case, so a first post is not delayed.
bool BeaconJob::checkLatentCondition() {
  bDisguisedLatency_ = false;
  if (!client_.env().envelopes->envelopeFiles().empty() || brake() != 0) return false;
  double threshold = 1296000;
  // The default threshold is 15 days. Configured hours below 48 are ignored, which keeps the
  // threshold above the 129600 seconds tested below. With 72 hours (259200 seconds), 200000
  // elapsed is a disguised latency and 300000 a real one.
  if (auto hours = stampValueWithKey(client_.config, "latent_hours"); hours && integerValueOf(*hours) >= 48)
    threshold = static_cast<double>(integerValueOf(*hours)) * 3600;
  double elapsed = elapsedTimeFromPost();
  if (elapsed >= threshold) {
    bLatencyJob_ = true;
    return true;
  }
  if (elapsed > 129600) {
    bDisguisedLatency_ = true;
    return true;
  }
  return false;
}

// Both ends are included; an empty range gives `from`.
std::int64_t BeaconJob::randomNumFrom(std::int64_t from, std::int64_t to) const {
  std::int64_t span = to - from + 1;
  if (span <= 0) return from;
  return static_cast<std::int64_t>(client_.env().random() % static_cast<std::uint64_t>(span)) + from;
}

std::uint32_t BeaconJob::latencySeed() const {
  auto signature = client_.env().envelopes->signature();
  if (signature.size() < 6) return 0;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02hhx%02hhx", signature[4], signature[5]);
  // Takes the two middle digits of the four: bytes 0x3a and 0x7c print as "3a7c", so "a7" gives
  // 167. Setting the top bit keeps a seed within 128 to 255, apart from the 0 that means no
  // signature.
  unsigned value = static_cast<unsigned>(std::stoul(std::string(hex + 1, 2), nullptr, 16));
  return value | 0x80u;
}

std::int32_t BeaconJob::calculateLatency() {
  std::uint32_t seed = latencySeed();
  // One decision in a thousand draws from 128 up to the installation's seed; without a seed
  // (no envelope made yet) the ordinary draw below applies.
  if (randomNumFrom(1, 1000) == 1 && seed >= 128) {
    latency_ = static_cast<std::int32_t>(randomNumFrom(128, seed));
    return latency_;
  }
  std::uint32_t cap;
  if (auto latent = stampValueWithKey(client_.config, "latent")) {
    std::int64_t v = integerValueOf(*latent);
    cap = static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 1800));
  } else {
    if (latencySdk_ == 0) latencySdk_ = 10;
    cap = latencySdk_;
  }
  std::int64_t drawn = cap == 0 ? 0 : randomNumFrom(0, static_cast<std::int64_t>(cap) - 1);
  // Folding 128 to 255 into 127 leaves that band to the rare seeded draw above: 200 becomes 127,
  // while 300 stays.
  if (drawn >= 128 && drawn <= 255) drawn = 127;
  latency_ = static_cast<std::int32_t>(drawn);
  return latency_;
}

void BeaconJob::preparePerformJob(int trigger) {
  // checkLatentCondition() must come after these tests, because it can set bLatencyJob_, which
  // would make shouldCommitJob() refuse.
  if (!ready() || !brakePass() || !shouldCommitJob(trigger)) return;
  auto& internal = client_.internal;
  if (checkLatentCondition()) {
    if (bDisguisedLatency_) {
      latency_ = 0;
      if (internal.hasJob()) generateEnvelopeFile();
      bDisguisedLatency_ = false;
      beginPerformJob();
    } else {
      // The local copy carries the delay past the reset of latency_. The envelope is made now, so
      // the records are already packed when the delayed upload starts.
      std::int32_t delay = calculateLatency();
      if (internal.hasJob()) generateEnvelopeFile();
      latency_ = 0;
      client_.onMain([this] { beginPerformJobDelay(); }, delay);
    }
    return;
  }
  beginPerformJob();
}

void BeaconJob::beginPerformJobDelay() {
  // Cleared even when the app is in the background, or later triggers would stay blocked. The
  // envelope then waits on disk, and its presence makes the next attempt skip the latency branch.
  bLatencyJob_ = false;
  if (!client_.session.appInBackGround()) beginPerformJob();
}

void BeaconJob::validateEnvelopeFiles(std::vector<std::filesystem::path>& files) const {
  double now = client_.now();
  std::vector<std::pair<std::int64_t, std::filesystem::path>> kept;  // age in whole seconds
  for (const auto& path : files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Envelope files are written once: their modification time is their creation time.
    double created = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    std::int64_t age = truncatedInt64(now - created);
    // Keeps files of 11 bytes up to just under 256 KiB that are at most 14 days old; others are
    // deleted from disk.
    bool good = st.st_size < 262144 && st.st_size > 10 && age <= 1209600;
    if (!good) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      continue;
    }
    kept.emplace_back(age, path);
  }
  // Oldest first; files of the same age by name (their names are their times).
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() < b.second.filename();
  });
  files.clear();
  for (auto& [age, path] : kept) files.push_back(std::move(path));
}

bool BeaconJob::generateEnvelopeFile() {
  auto& internal = client_.internal;
  auto& thrift = client_.thrift();
  auto entity = thrift.entityData();
  // A report too large to send still counts as an envelope attempt.
  auto held = client_.env().envelopes->makeEnvelopeData(entity, thrift.length(), internal.journalName());
  if (!entity || !held) return false;
  BeaconJournal::step("envelope-written");
  // Counted before the records are handed over; errors and terminates are not included.
  const auto counted = static_cast<std::int32_t>(internal.events.size() + internal.kve.size());
  // The records leave the journal as the envelope takes them: never in both, never in neither.
  if (!internal.recordsEnveloped(*held)) return false;
  thrift.setActivateMsgFlag();
  client_.config.accumulateCount(counted, "bkPeriodEvtCount");
  return true;
}

void BeaconJob::beginPerformJob() {
  auto& store = *client_.env().envelopes;
  auto files = store.envelopeFiles();
  validateEnvelopeFiles(files);
  if (files.empty()) {
    // New records are packed only when no valid envelope waits. Without "bkActivateMsg" set, an
    // envelope is attempted even with no records.
    if (client_.internal.hasJob() || !client_.config.configureWithKey("bkActivateMsg")) {
      generateEnvelopeFile();
      files = store.envelopeFiles();
      validateEnvelopeFiles(files);
    }
  }
  if (files.empty()) return;
  // The list is sorted oldest first, so the oldest files are given up until ten remain.
  while (files.size() > 10) {
    std::error_code ec;
    std::filesystem::remove(files.front(), ec);
    files.erase(files.begin());
  }
  bklog::log("prepare to post log data");
  // Set before the upload starts, so that the finished hook, whenever it runs, clears it last.
  jobRunning_ = true;
  EnvelopeStore::UploadHooks hooks;
  auto& client = client_;
  hooks.verifyResponseData = [&client](std::string_view reply) { return client.thrift().verifyResponseData(reply); };
  hooks.saveIdLedger = [&client] { client.thrift().saveIdLedger(); };
  hooks.brake = [&client] { return client.job.brake(); };
  hooks.finished = [&client] { client.job.setJobRunning(false); };
  store.upload(std::move(files), std::move(hooks));
}

std::string BeaconJob::description() const {
  return "<BeaconJob: self.brake=" + std::to_string(brake()) + ", self.latency=" + std::to_string(latency_) +
         ", self.jobRunning=" + std::to_string(jobRunning_ ? 1 : 0) + ">";
}

}  // namespace brimvale::analytics
