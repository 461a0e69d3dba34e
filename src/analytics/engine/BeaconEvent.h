/*
 * Turns recording calls into records or plain values and passes them, with an event type, to the
 * client's dispatcher. The recording methods return nothing, so a refused call looks to the caller
 * like an accepted one. No state is kept between calls: the engine matches each end with its
 * begin.
 */
#pragma once
// Validation of the recording calls before they reach the engine.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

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
  // Held by reference and not owned, so the client must outlive this object.
  BeaconClient& client_;
};

}  // namespace brimvale::analytics
