#pragma once
// The usage-reporting client's public entry points. The application calls beginWithAppKey()
// once, first thing at launch; from then on the client follows the application's activation,
// resignation and termination itself. Every call may be made from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::analytics {

class Beacon {
public:
  Beacon() = delete;
  using Text = std::optional<std::string>;
  using Attributes = std::optional<foundation::Dictionary>;

  // Starts the reporting client for the application key with report policy 1 and no channel.
  static void beginWithAppKey(const std::string& appKey);
  // Report policies: 1 (at session start), 6 (at an interval), 8 (daily), 0 (test mode only).
  static void beginWithAppKeyReportPolicyChannelId(const std::string& appKey, std::uint32_t reportPolicy,
                                                   const std::string& channelId);
  // The key the client was started with (or the one stored by an earlier launch), if any.
  static std::optional<std::string> appKey();
  static void startSession();

  static void setAppVersion(const std::string& version);
  static void setCrashReportEnabled(bool on);
  static void setLogEnabled(bool on);
  static void setBackgroundTaskEnabled(bool on);
  static void setEncryptEnabled(bool on);
  // Seconds between reports under policy 6; below 90 is refused with a console message.
  static void setLogSendInterval(double seconds);
  // The upper bound of the delay drawn for a late upload, in seconds (at most 1800).
  static void setLatency(std::uint32_t seconds);

  // Pages.
  static void logPageViewSeconds(const Text& page, std::int32_t seconds);
  static void beginLogPageView(const Text& page);
  static void endLogPageView(const Text& page);

  // Counted and timed events.
  static void event(const Text& eventId);
  static void eventLabel(const Text& eventId, const Text& label);
  static void eventAcc(const Text& eventId, std::int32_t acc);
  static void eventLabelAcc(const Text& eventId, const Text& label, std::int32_t acc);
  static void eventDurations(const Text& eventId, std::int32_t milliseconds);
  static void eventLabelDurations(const Text& eventId, const Text& label, std::int32_t milliseconds);
  static void beginEvent(const Text& eventId);
  static void endEvent(const Text& eventId);
  static void beginEventLabel(const Text& eventId, const Text& label);
  static void endEventLabel(const Text& eventId, const Text& label);

  // Key-value events (attribute values are text).
  static void eventAttributes(const Text& eventId, const Attributes& attributes);
  static void eventAttributesDurations(const Text& eventId, const Attributes& attributes, std::int32_t milliseconds);
  static void eventAttributesCounter(const Text& eventId, const Attributes& attributes, std::int32_t counter);
  static void beginEventPrimarykeyAttributes(const Text& eventId, const Text& primaryKey, const Attributes& attributes);
  static void endEventPrimarykey(const Text& eventId, const Text& primaryKey);

  static void setLatitudeLongitude(double latitude, double longitude);
  static bool isJailbroken();
  static void setWrapperType(const Text& type);
  static void setWrapperVersion(const Text& version);
  static void setWrapperTypeWrapperVersion(const Text& type, const Text& version);

  static void profileSignInWithPUID(const Text& puid);
  static void profileSignInWithPUIDProvider(const Text& puid, const Text& provider);
  static void profileSignOff();

  // The reporting client's own online parameters: an update (throttled; without a key it waits for
  // beginWithAppKey), one cached parameter as text, or all of them. Reading never waits.
  static void updateOnlineConfig();
  static std::optional<std::string> paramForKey(const std::string& key);
  static std::optional<foundation::Dictionary> paramForKey();

  // Removed call: prints a message and returns nothing.
  static std::optional<std::string> getAdURL();
};

}  // namespace brimvale::analytics
