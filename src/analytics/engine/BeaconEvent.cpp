// Checks of the recording calls; a valid call becomes a record for the engine.
#include "analytics/engine/BeaconEvent.h"

#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"

namespace brimvale::analytics {

using foundation::Dictionary;
using foundation::Value;

// Length counts bytes, not characters: 128 pass, 129 are refused. The emptiness test comes first
// because the size is read through the optional.
bool BeaconEvent::validEventID(const Text& eventId) {
  if (BKANUtil::isEmptyString(eventId)) return false;
  if (eventId->size() > 128) {
    // Printed whatever the log setting.
    bklog::always("BKLOG: (Warning) event_id (" + *eventId + ") max bytes length > 128");
    return false;
  }
  return true;
}

void BeaconEvent::eventJob(const Text& eventId, const Text& label, std::int64_t acc, std::int64_t du) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<BKANEvent>(client_.now());
  record->event_id = eventId;
  if (label && !label->empty()) record->label = label;
  record->acc = acc;
  record->du = du;
  // The engine holds timed events to the same bound: 7199999 is sent, 7200000 is dropped without a
  // message.
  if (du < 7200000) client_.dispatch.sendEvent(record, Value(), BKEventType::Event);
}

// The engine stacks this record under id plus label, with "(null)" for an unset label. It is this
// record, not the one from endEventLabel, that is reported once its duration is set.
void BeaconEvent::beginEventLabel(const Text& eventId, const Text& label) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<BKANEvent>(client_.now());
  record->event_id = eventId;
  if (!BKANUtil::isEmptyString(label)) record->label = label;
  record->acc = 0;
  client_.dispatch.sendEvent(record, Value(), BKEventType::EventBegin);
}

// This record serves only as a lookup key, so id and label must equal those of the begin call. The
// latest matching begin is closed first; an end without one has no effect.
void BeaconEvent::endEventLabel(const Text& eventId, const Text& label) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<BKANEvent>(client_.now());
  record->event_id = eventId;
  if (!BKANUtil::isEmptyString(label)) record->label = label;
  client_.dispatch.sendEvent(record, Value(), BKEventType::EventEnd);
}

void BeaconEvent::beginEventPrimarykeyAttributes(const Text& eventId, const Text& primaryKey,
                                                 const Attributes& attributes) {
  // The attributes go on whole, without withinAllowance; id and primary key together let kveEnd
  // find the record.
  if (!validEventID(eventId) || BKANUtil::isEmptyString(primaryKey) || !attributes || attributes->empty()) return;
  auto record = BKANKve::initWithIdKeyValuesIsKVG(client_.now(), eventId, primaryKey, attributes, false);
  if (record) client_.dispatch.sendEvent(record, Value(), BKEventType::KeyValueBegin);
}

// The primary key is not checked here, since kveEnd ignores a record whose key is empty.
void BeaconEvent::endEventPrimarykey(const Text& eventId, const Text& primaryKey) {
  if (!validEventID(eventId)) return;
  auto record = BKANKve::initWithIdKeyValuesIsKVG(client_.now(), eventId, primaryKey, std::nullopt, false);
  if (record) client_.dispatch.sendEvent(record, Value(), BKEventType::KeyValueEnd);
}

namespace {

// At most 10 attributes; "__ct__" (the counter) comes on top when `keepCounter` and present.
Dictionary withinAllowance(const Dictionary& in, bool keepCounter) {
  bool hasCounter = keepCounter && in.count("__ct__");
  // With the counter, 11 entries pass whole and 12 become the counter plus the first 10 others in
  // iteration order; without it, 11 become the first 10.
  std::size_t allowance = hasCounter ? 11 : 10;
  if (in.size() <= allowance) return in;
  Dictionary out;
  if (hasCounter) out["__ct__"] = in.at("__ct__");
  std::size_t others = 0;
  for (const auto& [key, value] : in) {
    if (hasCounter && key == "__ct__") continue;
    if (others == 10) break;
    out[key] = value;
    ++others;
  }
  return out;
}

}  // namespace

void BeaconEvent::eventAttributesDurations(const Text& eventId, const Attributes& attributes, std::int32_t du) {
  if (!validEventID(eventId) || !attributes || attributes->empty()) return;
  auto record = BKANKve::initWithIdKeyValuesIsKVG(client_.now(), eventId, std::nullopt,
                                                  withinAllowance(*attributes, true), false);
  if (!record) return;
  // A duration below 1 is not stored, so the record keeps its initial value.
  if (du >= 1) record->du = du;
  client_.dispatch.sendEvent(record, Value(), BKEventType::KeyValue);
}

// Unlike in eventAttributesDurations, "__ct__" counts as an ordinary attribute here and may be
// cut.
void BeaconEvent::gameEventAttributesDurations(const Text& eventId, const Attributes& attributes, std::int32_t du) {
  if (!validEventID(eventId) || !attributes || attributes->empty()) return;
  auto record = BKANKve::initWithIdKeyValuesIsKVG(client_.now(), eventId, std::nullopt,
                                                  withinAllowance(*attributes, false), true);
  if (!record) return;
  if (du >= 1) record->du = du;
  client_.dispatch.sendEvent(record, Value(), BKEventType::KeyValue);
}

void BeaconEvent::logPageViewSeconds(const Text& page, std::int32_t seconds) {
  if (BKANUtil::isEmptyString(page) || seconds < 1) return;
  // The engine takes exactly two items, a string and then a 64-bit integer, and ignores anything
  // else, so the order and the widening matter.
  client_.dispatch.sendEvent(nullptr, Value(foundation::Array{Value(*page), Value(std::int64_t{seconds})}),
                             BKEventType::PageDuration);
}

// The engine keeps one start time per page name, so a second begin replaces the first.
void BeaconEvent::beginLogPageView(const Text& page) {
  if (BKANUtil::isEmptyString(page)) return;
  client_.dispatch.sendEvent(nullptr, Value(*page), BKEventType::PageBegin);
}

// A missing page is still sent, as a null value, which the engine turns into an empty name and
// ignores.
void BeaconEvent::endLogPageView(const Text& page) {
  client_.dispatch.sendEvent(nullptr, page ? Value(*page) : Value(), BKEventType::PageEnd);
}

}  // namespace brimvale::analytics
