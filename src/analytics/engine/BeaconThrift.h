#pragma once
// Report assembly into one log entry; the stamp, experiment groups and identifier ledger.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/model/BKTModel.h"

namespace brimvale::analytics {

class BeaconClient;

class BeaconConfig;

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

// The stamp's value for `key` from the kept stamp ("bkStamp"), unchecked; nullopt when none.
std::optional<std::string> stampValueWithKey(const BeaconConfig& config, const std::string& key);

}  // namespace brimvale::analytics
