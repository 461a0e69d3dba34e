#pragma once
// The records the event engine keeps until they go into a report: events, key-value events,
// errors and ended sessions. Each can be archived as a dictionary (its coding keys below) and
// restored from one, so the engine's caches survive a restart.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BKANBaseEvent {
public:
  virtual ~BKANBaseEvent() = default;

  std::string type;
  std::string date;  // "yyyy-MM-dd", local, at creation
  std::string time;  // "HH:mm:ss", local, at creation
  std::optional<std::string> session_id;
  double ts = 0;  // seconds since 1970 at creation
  bool sendingFlag = false;

  // Keyed coding: "self.type", "self.date", ... then the subclass's own keys.
  virtual foundation::Dictionary encode() const;
  virtual void decode(const foundation::Dictionary& coded);
  // The record's log line without the "BKLOG: " prefix; empty for the base record.
  virtual std::string logText() const { return {}; }
  // Prints logText() through the client's log when logging is enabled.
  void outputBKLog() const;

  // Same class and equal ts.
  bool isEqual(const BKANBaseEvent& other) const;

  // Restores a record of the class its "self.type" names; nullptr for anything else.
  static std::shared_ptr<BKANBaseEvent> fromCoded(const foundation::Dictionary& coded);

protected:
  BKANBaseEvent(std::string recordType, double now);
};

using BKANRecord = std::shared_ptr<BKANBaseEvent>;

class BKANEvent final : public BKANBaseEvent {
public:
  explicit BKANEvent(double now) : BKANBaseEvent("event", now) {}
  std::optional<std::string> event_id;
  std::optional<std::string> label;
  std::int64_t acc = 0;
  std::int64_t du = 0;  // milliseconds
  foundation::Value values;

  // du = the milliseconds elapsed since the record was made.
  void updateDu(double now);
  foundation::Dictionary encode() const override;
  void decode(const foundation::Dictionary& coded) override;
  std::string logText() const override;
};

class BKANKve final : public BKANBaseEvent {
public:
  std::optional<std::string> id;
  std::optional<std::string> key;
  foundation::Dictionary values;
  std::int32_t du = 0;  // milliseconds

  // The only way to make a key-value record: nullptr (after the reserved-name message) when an
  // attribute is named "id", "ts" or "du". Attributes are filtered: at most 10 (11 with
  // "__ct__"); for "kve" keys and values must be text, for "kvg" ("isKVG") only keys; keys are
  // cut to 128 UTF-8 bytes and text values to 256.
  static std::shared_ptr<BKANKve> initWithIdKeyValuesIsKVG(double now, std::optional<std::string> id,
                                                           std::optional<std::string> key,
                                                           const std::optional<foundation::Dictionary>& values,
                                                           bool isKVG);
  void updateDu(double now);
  foundation::Dictionary encode() const override;
  void decode(const foundation::Dictionary& coded) override;
  std::string logText() const override;

  // Decoding only.
  explicit BKANKve(double now) : BKANBaseEvent("kve", now) {}
};

class BKANError final : public BKANBaseEvent {
public:
  explicit BKANError(double now) : BKANBaseEvent("error", now) {}
  std::optional<std::string> context;
  foundation::Dictionary encode() const override;
  void decode(const foundation::Dictionary& coded) override;
  std::string logText() const override;
};

class BKANTerminate final : public BKANBaseEvent {
public:
  BKANTerminate(double now, double durationSeconds) : BKANBaseEvent("terminate", now), duration(durationSeconds) {}
  double duration = 0;                                          // seconds
  std::vector<std::pair<std::string, std::int64_t>> pageViews;  // name, whole seconds
  double latitude = 0;
  double longitude = 0;
  std::int64_t gps_time = 0;

  bool hasGPSInfo() const { return latitude != 0 && longitude != 0 && gps_time > 0; }
  foundation::Dictionary encode() const override;
  void decode(const foundation::Dictionary& coded) override;
  std::string logText() const override;
};

// Local calendar date "yyyy-MM-dd" and time "HH:mm:ss" of a moment (seconds since 1970).
std::string localDateString(double seconds);
std::string localTimeString(double seconds);

// Seconds (or any double) times `factor`, truncated to a 64-bit integer; NaN gives 0 and values
// beyond the range saturate, so no conversion is ever undefined.
std::int64_t truncatedInt64(double value, double factor = 1.0);

}  // namespace brimvale::analytics
