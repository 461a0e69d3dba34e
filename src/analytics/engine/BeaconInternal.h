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
  Container arrayWithEventType(BKEventType type) const;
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

}  // namespace brimvale::analytics
