#pragma once
// The reporting client's workers, held together by one BeaconClient:
//
//   BeaconConfig   persistent values and counters over the user defaults
//   BeaconApp      settings (key, channel, report policy, intervals, switches)
//   BeaconSession  session life cycle driven by the application's notifications
//   BKWorkDispatch hands every recorded fact to the main thread, in order
//   BeaconInternal the event engine: containers, timed events, pages, profiles, record cache
//   BeaconJob      the send decision: policies, brake, latency; envelope files and upload start
//   BeaconThrift   report assembly into one log entry; stamp, experiments, identifier ledger
//   BeaconEvent    validation of the recording calls
//
// The application reaches the process-wide client through the Beacon facade; tests make their
// own BeaconClient over a BeaconEnvironment of their choosing.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/engine/BKANRecords.h"
#include "analytics/engine/BeaconEnvironment.h"
#include "analytics/engine/BeaconJournal.h"
#include "analytics/model/BKTModel.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

// Life-cycle notification names the client observes (posted by the application layer).
inline constexpr const char* kBeaconDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
inline constexpr const char* kBeaconWillResignActiveNotification = "ApplicationWillResignActiveNotification";
inline constexpr const char* kBeaconWillTerminateNotification = "ApplicationWillTerminateNotification";
inline constexpr const char* kBeaconGotAppkeyNotification = "bkGotAppkeyNotification";
inline constexpr const char* kBeaconCrashCatchNotification = "BeaconCrashCatch";

// ---- persistent values ---------------------------------------------------------------------

class BeaconConfig {
public:
  explicit BeaconConfig(BeaconClient& client) : client_(client) {}
  std::optional<foundation::Value> configureWithKey(const std::string& key) const;
  std::optional<std::string> stringWithKey(const std::string& key) const;  // text or number as text
  std::optional<std::int64_t> integerWithKey(const std::string& key) const;
  std::optional<double> doubleWithKey(const std::string& key) const;
  // Stores and saves; nothing for a null value or an empty key.
  void setConfigure(foundation::Value value, const std::string& key);
  void removeConfigureWithKey(const std::string& key);
  void incrementRequest(bool success, std::int64_t usedMs);
  void setLastPostDate();
  void accumulateCount(std::int32_t count, const std::string& key);

private:
  BeaconClient& client_;
};

// ---- settings ------------------------------------------------------------------------------

class BeaconApp {
public:
  explicit BeaconApp(BeaconClient& client);
  ~BeaconApp();

  std::optional<std::string> appid();  // falls back on the stored "appkey"
  void setAppid(std::string key);
  std::string channel() const;
  void setChannel(std::string channel);
  // The policy in force (experiment, stamp, stored values), verified; kept in the property.
  std::uint32_t reportPolicy();
  std::uint32_t verifyReportPolicy(std::int64_t policy) const;
  bool isIntegratedTestModel() const;
  double minReportInterval() const;
  double logSendInterval() const;
  void setLogSendInterval(double seconds);  // the property itself
  // The caller's interval: below 90 s refused with a console message; otherwise stored as
  // "bkcReportInterval" and the property becomes minReportInterval().
  void updateLogSendInterval(double seconds);

  bool logEnabled() const;
  void setLogEnabled(bool on);
  bool encryptEnabled() const { return encryptEnabled_; }
  void setEncryptEnabled(bool on) { encryptEnabled_ = on; }
  bool backgroundTaskEnabled() const { return backgroundTaskEnabled_; }
  void setBackgroundTaskEnabled(bool on) { backgroundTaskEnabled_ = on; }
  bool crashReportEnabled() const { return crashReportEnabled_; }
  // Turning it on installs the crash handlers (once) and the crash observer.
  void setCrashReportEnabled(bool on);
  bool appCrashedHandlerInstalled() const { return handlerInstalled_; }
  std::string appVersion() const;  // the declared version, else CFBundleVersion
  void setAppVersion(const std::string& version);  // non-empty only
  // Desktop sessions keep running when the window loses the focus: there is no background time
  // to ask for, so this only notes that the background task is held.
  void activeBackgroundTask() {}
  std::string description();

private:
  BeaconClient& client_;
  mutable std::mutex mutex_;
  std::optional<std::string> appid_;
  std::string channel_ = "App Store";
  std::uint32_t reportPolicy_ = 0;
  double logSendInterval_ = 90;
  std::string appVersion_;
  std::atomic<bool> encryptEnabled_{false};
  std::atomic<bool> backgroundTaskEnabled_{true};
  std::atomic<bool> crashReportEnabled_{true};
  std::atomic<bool> handlerInstalled_{false};
  foundation::ObserverToken crashObserver_ = 0;
};

// ---- session life cycle --------------------------------------------------------------------

class BeaconSession {
public:
  explicit BeaconSession(BeaconClient& client);
  ~BeaconSession();

  // Start: stores the key and the policy, observes the life-cycle notifications once and opens
  // the first session on the main thread. An empty key prints the no-key message and stops.
  void beginWithAppKey(const std::string& appKey, std::uint32_t reportPolicy, const std::string& channelId);
  void appActivate();
  void appInactivate(bool terminating);
  void ensureSessionLaunch();
  void beginSessionTime();
  double endSessionTime();  // seconds; above 7200 counts as 3600
  void signInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider);
  void profileSignInPUID(const std::optional<std::string>& puid);
  void profileSignInPUIDWithProvider(const std::optional<std::string>& puid, const std::optional<std::string>& provider);
  void profileSignOff();

  bool observerRegistered() const { return observerRegistered_; }
  bool appInBackGround() const { return appInBackGround_; }
  bool appBeKilling() const { return appBeKilling_; }
  bool appCrashed() const { return appCrashed_; }
  void setAppCrashed(bool crashed) { appCrashed_ = crashed; }
  std::uint32_t sessionStatus() const { return sessionStatus_; }
  double lastLaunchTime() const { return lastLaunchTime_; }
  std::string description() const;

private:
  BeaconClient& client_;
  std::atomic<bool> observerRegistered_{false};
  std::atomic<bool> appInBackGround_{false};
  std::atomic<bool> appBeKilling_{false};
  std::atomic<bool> appCrashed_{false};
  std::atomic<std::uint32_t> sessionStatus_{0};
  double lastLaunchTime_ = 0;
  std::vector<foundation::ObserverToken> observers_;
};

// ---- dispatch ------------------------------------------------------------------------------

struct BKDispatchEvent {
  std::int16_t eEventType = 0;
  BKANRecord record;          // types 2 to 8
  foundation::Value object;   // the other types' values
};

class BKWorkDispatch {
public:
  explicit BKWorkDispatch(std::function<void(BKDispatchEvent&)> sink);
  ~BKWorkDispatch();
  // Any thread: queues the event for the main thread, in order.
  void sendEvent(BKANRecord record, foundation::Value object, std::int16_t type);
  // Main thread: handles every queued event now (also used before the caches are written at
  // termination, so that nothing sent before it is lost).
  void drain();

private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- event engine --------------------------------------------------------------------------

class BeaconInternal {
public:
  explicit BeaconInternal(BeaconClient& client);

  void workEvent(BKDispatchEvent& event);
  void setEventSessionID(BKANBaseEvent& record) const;
  bool checkEventLimit();
  void stopSession(double seconds);
  void eventBegin(const std::shared_ptr<BKANEvent>& record);
  void eventEnd(const std::shared_ptr<BKANEvent>& record);
  void kveBegin(const std::shared_ptr<BKANKve>& record);
  void kveEnd(const std::shared_ptr<BKANKve>& record);
  bool hasJob() const;
  void removeCacheData();
  void removeSessions();
  void removeInstanceMsgs();
  void buildDummySession();
  void saveAndCleanCache();
  void loadCache();
  void loadCacheFromTempContainer();
  void archiveCacheToFile();
  std::optional<foundation::Dictionary> archiveObjectsWithHeader(bool withHeader) const;
  void unarchiveObjects(const foundation::Dictionary& body);
  foundation::Dictionary header() const;
  std::filesystem::path cacheFilePath() const;
  // ".<bundle id>_beaconJournal" beside the cache file.
  std::filesystem::path journalFilePath() const;
  // The journal of this launch; the first use takes in what an earlier launch left in it (its
  // running session becomes an ended one, ending when the journal was last written).
  BeaconJournal& journal();
  // The running session has started (main thread): it is journaled until it ends.
  void sessionBegan(double begin);
  // Adds an error record straight to the errors (crash capture).
  void addError(const std::shared_ptr<BKANError>& error);
  void setErrorSupportInfo(foundation::Dictionary info) { error_support_info = std::move(info); }

  const std::string& sessionID() const { return sessionID_; }
  void setSessionID(std::string id);
  void setWrapperType(std::string t) { wrapperType = std::move(t); }
  void setWrapperVersion(std::string v) { wrapperVersion = std::move(v); }

  std::vector<std::shared_ptr<BKANTerminate>> terminates;
  std::vector<std::shared_ptr<BKANEvent>> events;
  std::vector<std::shared_ptr<BKANKve>> kve;
  std::vector<std::shared_ptr<BKANError>> errors;
  std::vector<BKANRecord> tmpContainer;
  std::map<std::string, std::deque<std::shared_ptr<BKANEvent>>> eventBeginTimes;
  std::map<std::string, std::deque<std::shared_ptr<BKANKve>>> kveBeginTimes;
  std::vector<std::pair<std::string, std::int64_t>> pageItems;
  std::map<std::string, double> pageItemsHash;
  foundation::Dictionary error_support_info;
  std::string wrapperType;
  std::string wrapperVersion;

private:
  enum class Container { None, Terminates, Events, Errors, Kve, Tmp };
  Container arrayWithEventType(int type) const;
  void addEvent(const BKANRecord& record, Container container);
  void splitSession();
  void pageEnd(const std::string& name);
  // The cache file's records into the containers; with `consume`, the journal takes them in and
  // the file is deleted.
  void loadCacheFileInto(bool consume);
  BeaconJournal::Contents journalState() const;
  void journalRestart(std::string absorbed = {});
  void journalAppend(const BKANBaseEvent& record, bool tmp);
  void heartbeat();

  BeaconClient& client_;
  std::unique_ptr<BeaconJournal> journal_;
  std::optional<BeaconJournal::Session> openSession_;
  bool heartbeatScheduled_ = false;
  std::string sessionID_;
  // True while the cache file may hold records that are no longer in memory (after a save, and at
  // start before the first load): the next save reads them back first rather than writing over them.
  bool cacheFileAhead_ = true;
};

// ---- send decision -------------------------------------------------------------------------

class BeaconJob {
public:
  explicit BeaconJob(BeaconClient& client) : client_(client) {}

  void preparePerformJob(int trigger);
  void beginPerformJobDelay();
  bool brakePass();
  bool shouldCommitJob(int trigger);
  bool checkLatentCondition();
  double elapsedTimeFromPost() const;
  bool ready() const;
  std::int32_t calculateLatency();
  std::uint32_t latencySeed() const;
  std::int64_t randomNumFrom(std::int64_t from, std::int64_t to) const;

  // The engine's part of a job: start an upload when there is something to send.
  void beginPerformJob();
  bool generateEnvelopeFile();
  void validateEnvelopeFiles(std::vector<std::filesystem::path>& files) const;

  std::uint32_t brake() const;  // re-read from "bkBrake" when stored
  void setBrake(std::uint32_t level) { brake_ = level; }
  bool jobRunning() const { return jobRunning_; }
  void setJobRunning(bool running) { jobRunning_ = running; }
  std::int32_t latency() const { return latency_; }
  void setLatency(std::int32_t seconds) { latency_ = seconds; }
  std::uint32_t latency_sdk() const { return latencySdk_; }
  void setLatency_sdk(std::uint32_t seconds) { latencySdk_ = seconds; }
  bool bLatencyJob() const { return bLatencyJob_; }
  bool bDisguisedLatency() const { return bDisguisedLatency_; }
  std::string description() const;

private:
  BeaconClient& client_;
  std::atomic<bool> jobRunning_{false};
  mutable std::atomic<std::uint32_t> brake_{0};
  std::int32_t latency_ = 0;
  std::atomic<std::uint32_t> latencySdk_{0};
  bool bLatencyJob_ = false;
  bool bDisguisedLatency_ = false;
};

// ---- report assembly, stamp, experiments, identifier ledger --------------------------------

class BeaconThrift {
public:
  explicit BeaconThrift(BeaconClient& client);

  // The encoded log entry; nullopt when writing failed or it reached 4 MiB (then the engine's
  // containers are emptied).
  std::optional<std::string> toData();
  // The deflated log entry; nullopt as above or when it reaches 205 KiB deflated.
  std::optional<std::vector<std::uint8_t>> entityData();
  std::uint32_t length() const { return length_; }
  void setActivateMsgFlag();

  // Stamp and experiments (the upload thread calls verifyResponseData and saveIdLedger).
  bool verifyResponseData(std::string_view bytes);
  static bool validateStampChecksum(const BKTStamp* stamp);
  static std::string generateStampChecksum(const BKTStamp& stamp);
  void updateStamp(const BKTStamp& stamp);
  std::optional<std::string> stampPropertyValueWithKey(const std::string& key) const;
  void configureExperimentWithString(const std::string& text);
  float calcProbWithSigIndex(std::size_t offset) const;
  void saveIdLedger();

  const std::shared_ptr<BKTUsageLogEntry>& usageLogEntry() const { return root_; }
  std::shared_ptr<BKTIdLedger> idLedger() const { return idLedger_; }

private:
  void buildClientStats();
  void buildSessionsAndInstantMessages();
  void buildSessions();
  void buildInstantMessages();
  void buildStamp();
  void buildControlPolicy();
  void buildActiveUser();
  void buildActivateMsg();
  void buildIdLedger();
  std::shared_ptr<BKTStamp> keptStamp() const;

  BeaconClient& client_;
  mutable std::mutex mutex_;  // the root, the ledger and the kept stamp
  std::shared_ptr<BKTUsageLogEntry> root_;
  std::shared_ptr<BKTActivateMsg> activateMsg_;
  std::shared_ptr<BKTIdLedger> idLedger_;
  BKTList<BKTSession> sessions_;
  BKTList<BKTInstantMsg> instantMessages_;
  std::uint32_t length_ = 0;
};

// ---- recording calls -----------------------------------------------------------------------

class BeaconEvent {
public:
  explicit BeaconEvent(BeaconClient& client) : client_(client) {}
  using Text = std::optional<std::string>;
  using Attributes = std::optional<foundation::Dictionary>;

  static bool validEventID(const Text& eventId);
  void eventJob(const Text& eventId, const Text& label, std::int64_t acc, std::int64_t du);
  void beginEventLabel(const Text& eventId, const Text& label);
  void endEventLabel(const Text& eventId, const Text& label);
  void beginEventPrimarykeyAttributes(const Text& eventId, const Text& primaryKey, const Attributes& attributes);
  void endEventPrimarykey(const Text& eventId, const Text& primaryKey);
  void eventAttributesDurations(const Text& eventId, const Attributes& attributes, std::int32_t du);
  void gameEventAttributesDurations(const Text& eventId, const Attributes& attributes, std::int32_t du);
  void logPageViewSeconds(const Text& page, std::int32_t seconds);
  void beginLogPageView(const Text& page);
  void endLogPageView(const Text& page);

private:
  BeaconClient& client_;
};

// ---- the client ----------------------------------------------------------------------------

class BeaconClient {
  BeaconEnvironment env_;  // first: the workers below read it while they are made

public:
  explicit BeaconClient(BeaconEnvironment env);
  ~BeaconClient();
  BeaconClient(const BeaconClient&) = delete;
  BeaconClient& operator=(const BeaconClient&) = delete;

  // The process-wide client over BeaconEnvironment::system(), made on first use.
  static BeaconClient& shared();

  const BeaconEnvironment& env() const { return env_; }
  double now() const { return env_.now(); }
  const BeaconFacts& facts();  // read once

  BeaconConfig config;
  BeaconApp app;
  BeaconSession session;
  BeaconInternal internal;
  BeaconJob job;
  BeaconThrift& thrift();  // made when the first report is built
  BeaconEvent event;
  BKWorkDispatch dispatch;

  // Runs `block` on the main thread soon (after `seconds`), unless this client is gone by then.
  void onMain(std::function<void()> block, double seconds = 0);
  // A new session identifier: MD5 (upper case) of the time, the key and two random numbers.
  std::string newSessionId();

private:
  std::once_flag factsOnce_;
  BeaconFacts facts_;
  std::once_flag thriftOnce_;
  std::unique_ptr<BeaconThrift> thrift_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The stamp's value for `key` from the kept stamp ("bkStamp"), unchecked; nullopt when none.
std::optional<std::string> stampValueWithKey(const BeaconConfig& config, const std::string& key);
// The integer at the start of a text (white space, sign, digits), 0 when there is none.
std::int64_t integerValueOf(std::string_view text);
double doubleValueOf(std::string_view text);

}  // namespace brimvale::analytics
