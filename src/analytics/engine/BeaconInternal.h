#pragma once
// The event engine: containers, timed events, pages, profiles and the record cache.
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/engine/BKANRecords.h"
#include "analytics/engine/BKWorkDispatch.h"
#include "analytics/engine/BeaconJournal.h"
#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

class BeaconInternal {
public:
  explicit BeaconInternal(BeaconClient& client);
  ~BeaconInternal();

  void workEvent(BKDispatchEvent& event);
  void setEventSessionID(BKANBaseEvent& record) const;
  bool checkEventLimit();
  void stopSession(double seconds);
  void eventBegin(const std::shared_ptr<BKANEvent>& record);
  void eventEnd(const std::shared_ptr<BKANEvent>& record);
  void kveBegin(const std::shared_ptr<BKANKve>& record);
  void kveEnd(const std::shared_ptr<BKANKve>& record);
  bool hasJob() const;
  // Empties the containers; false when the journal could not be rewritten without them (they
  // are then kept).
  bool removeCacheData();
  void removeSessions();
  void removeInstanceMsgs();
  void buildDummySession();
  void saveAndCleanCache();
  void loadCache();
  void loadCacheFromTempContainer();
  void archiveCacheToFile();
  std::optional<foundation::Dictionary> archiveObjectsWithHeader(bool withHeader) const;
  // With `tagged`, the sections hold records in the journal's tagged form (BeaconJournal).
  void unarchiveObjects(const foundation::Dictionary& body, bool tagged = false);
  foundation::Dictionary header() const;
  std::filesystem::path cacheFilePath() const;
  // ".<bundle id>_beaconJournals" beside the cache file: every running process's journal.
  std::filesystem::path journalFolder() const;
  // This launch's journal file in that folder.
  std::filesystem::path journalFilePath();
  // The name of this launch's journal (also the tag of its crash record file).
  const std::string& journalName() const { return journalName_; }
  // The journal of this launch; the first use takes in what processes that are gone left in
  // theirs (a running session becomes an ended one, ending when its journal was last written).
  BeaconJournal& journal();
  // The running session has started (main thread): it is journaled until it ends.
  void sessionBegan(double begin);
  // Adds an error record straight to the errors (crash capture). With `crashFile`, the record
  // was made from that crash record file: it is taken only while the file is there, and the file
  // is deleted once the record is journaled.
  void addError(const std::shared_ptr<BKANError>& error, const std::filesystem::path& crashFile = {});
  // The records of the containers went into the envelope held at `held` (not yet listed): the
  // journal lets them go, naming the envelope, and the envelope is released. False when the
  // journal could not be written (the records stay and the held envelope is discarded).
  bool recordsEnveloped(const std::filesystem::path& held);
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
  enum class Container { None,
                         Terminates,
                         Events,
                         Errors,
                         Kve,
                         Tmp };
  Container arrayWithEventType(BKEventType type) const;
  void addEvent(const BKANRecord& record, Container container);
  void splitSession();
  void pageEnd(const std::string& name);
  // The cache file's records at the end of the containers; the MD5 of the file's bytes, or
  // nullopt when there is no file.
  std::optional<std::string> loadCacheFileInto();
  // Takes in the journals of processes that are gone (with the transfer lock held). What it took
  // stays locked by this process until a rewrite of the journal holds it: a failed rewrite never
  // lets the same journals be taken in twice.
  void adoptOrphans();
  // After a rewrite of the journal: the files whose records it now holds go.
  void journalCommitted();
  // Claims a crash record file for this process (a lock held until the file is deleted); false
  // when a running copy holds it.
  bool claimCrashFile(const std::string& file);
  // Removes what names with no journal left behind (see adoptOrphans()).
  void removeLeftovers();
  // Moves that could not get the transfer lock are made again later.
  enum Deferred : unsigned { kAdopt = 1,
                             kLoad = 2,
                             kSave = 4 };
  void deferTransfer(unsigned what);
  void retryTransfers();
  // The transfer lock for a move. A round (a start, a retry) waits for it at most once: once an
  // attempt failed, every move defers without waiting until the retry, which makes one attempt
  // for all of them and holds the lock while they run.
  class TransferHold {
  public:
    TransferHold(BeaconInternal& in, unsigned what);
    ~TransferHold();
    bool held() const { return held_; }
    TransferHold(const TransferHold&) = delete;
    TransferHold& operator=(const TransferHold&) = delete;

  private:
    BeaconInternal& in_;
    bool held_ = false;
  };
  // Gives files held back by an earlier step whose last rename failed their names.
  void releaseHeldFiles();
  BeaconJournal::Contents journalState();
  bool journalRestart();
  void journalAppend(const BKANBaseEvent& record, bool tmp);
  void heartbeat();

  BeaconClient& client_;
  std::string journalName_;
  std::unique_ptr<BeaconJournal> journal_;
  std::optional<BeaconJournal::Session> openSession_;
  bool heartbeatScheduled_ = false;
  std::string sessionID_;
  // What the next journal head names (see BeaconJournal): kept until the files they name are gone.
  std::string absorbed_;
  std::vector<std::string> adopted_;
  std::filesystem::path heldEnvelope_;
  std::filesystem::path heldCache_;
  // Records made from crash record files that may still be there.
  std::map<const BKANBaseEvent*, std::string> crashFiles_;
  // Crash record files this process claimed, with the lock that holds the claim (none where the
  // file system could not lock it).
  std::map<std::string, FileLock> crashClaims_;
  // Journals taken in whose records no rewrite of the journal holds yet (their locks held), and
  // whether the previous version's journal is among them.
  std::vector<BeaconJournal::Orphan> takenOrphans_;
  bool legacyTaken_ = false;
  unsigned deferred_ = 0;
  std::vector<std::pair<std::shared_ptr<BKANError>, std::filesystem::path>> deferredCrashes_;
  bool retryScheduled_ = false;
  double retryDelay_ = 0;
  std::unique_ptr<BeaconJournal::TransferLock> transfer_;
  int transferHolds_ = 0;
};

}  // namespace brimvale::analytics
