#pragma once
// The report model: one usage report (BKTUsageLogEntry, "UsageLogEntry") and its member structs,
// plus the identifier ledger, the stamp and the service's reply. See BKTBase.h for the rules
// every struct follows.
#include "analytics/model/BKTBase.h"

// List the members in kFields order. The friend line lets BKTStruct call the private fieldRefs(),
// and std::tie hands out references, so read() stores straight into the members. A missing member
// fails to compile, but two members of the same type in swapped places compile and travel under
// each other's id and name. The closing public: undoes the private: that BKT_FIELD leaves behind.
#define BKT_REFS(Class, ...)                               \
  friend class ::brimvale::analytics::BKTStruct<Class>;    \
                                                           \
private:                                                   \
  auto fieldRefs() { return std::tie(__VA_ARGS__); }       \
  auto fieldRefs() const { return std::tie(__VA_ARGS__); } \
                                                           \
public:

namespace brimvale::analytics {

using I32 = std::int32_t;
using I64 = std::int64_t;

// ---- identifier ledger, stamp, reply -------------------------------------------------------

class BKTIdRecord : public BKTStruct<BKTIdRecord> {
public:
  // Heads the text of description(). The binary protocol puts no struct name into its bytes, so
  // this name doesn't affect the wire format.
  static constexpr const char* kStructName = "IdRecord";
  // The id and the wire type identify a field on the wire. The name is the key used by
  // encodeWithCoder() and initWithCoder(), so renaming a field leaves the wire bytes alone but
  // loses the field from archives made earlier.
  static constexpr std::array<BKTFieldInfo, 3> kFields{
      {{1, "identity", true}, {2, "ts", true}, {3, "version", true}}};
  // The flag and the value are separate: setIdentity(std::nullopt) raises the flag, so validate()
  // accepts the record, yet write() leaves the field out because there is no string to send.
  BKT_FIELD(BKTString, identity, Identity)
  BKT_FIELD(I64, ts, Ts)
  BKT_FIELD(I32, version, Version)
  BKT_REFS(BKTIdRecord, identity_, ts_, version_)
};

class BKTIdHistory : public BKTStruct<BKTIdHistory> {
public:
  static constexpr const char* kStructName = "IdHistory";
  // old_id may stay unset, for an entry with no earlier id. validate() goes in this order and
  // stops at the first gap: with just domain set, it throws for new_id and doesn't get to ts.
  static constexpr std::array<BKTFieldInfo, 4> kFields{
      {{1, "domain", true}, {2, "old_id", false}, {3, "new_id", true}, {4, "ts", true}}};
  BKT_FIELD(BKTString, domain, Domain)
  BKT_FIELD(BKTString, old_id, Old_id)
  BKT_FIELD(BKTString, new_id, New_id)
  BKT_FIELD(I64, ts, Ts)
  BKT_REFS(BKTIdHistory, domain_, old_id_, new_id_, ts_)
};

class BKTIdLedger : public BKTStruct<BKTIdLedger> {
public:
  static constexpr const char* kStructName = "IdLedger";
  // Both containers start as null pointers, so set a map or list before adding to it through the
  // getter. An empty map counts as present and is written with size 0; a null one is left out,
  // even with its flag set.
  static constexpr std::array<BKTFieldInfo, 3> kFields{
      {{1, "snapshots", true}, {2, "journals", false}, {3, "checksum", false}}};
  // The map is ordered by key, so equal contents are written in the same order however they were
  // added. If the input repeats a key, the last record read for it stays.
  BKT_FIELD(BKTMap<BKTIdRecord>, snapshots, Snapshots)
  BKT_FIELD(BKTList<BKTIdHistory>, journals, Journals)
  BKT_FIELD(BKTString, checksum, Checksum)
  BKT_REFS(BKTIdLedger, snapshots_, journals_, checksum_)
};

class BKTStampValue : public BKTStruct<BKTStampValue> {
public:
  static constexpr const char* kStructName = "StampValue";
  // With value unset, write() sends ids 2 and 3 alone. An empty string is different: it is
  // present, and goes out as a string of length 0.
  static constexpr std::array<BKTFieldInfo, 3> kFields{
      {{1, "value", false}, {2, "ts", true}, {3, "guid", true}}};
  BKT_FIELD(BKTString, value, Value)
  BKT_FIELD(I64, ts, Ts)
  BKT_FIELD(BKTString, guid, Guid)
  BKT_REFS(BKTStampValue, value_, ts_, guid_)
};

class BKTStamp : public BKTStruct<BKTStamp> {
public:
  static constexpr const char* kStructName = "Stamp";
  static constexpr std::array<BKTFieldInfo, 3> kFields{
      {{1, "property", true}, {2, "version", true}, {3, "checksum", true}}};
  // read() fills a new map and swaps it in after the last entry. Code that still holds the old map
  // keeps the old contents, and an exception halfway leaves the held map as it was.
  BKT_FIELD(BKTMap<BKTStampValue>, property, Property)
  BKT_FIELD(I32, version, Version)
  BKT_FIELD(BKTString, checksum, Checksum)
  BKT_REFS(BKTStamp, property_, version_, checksum_)
};

class BKTResponse : public BKTStruct<BKTResponse> {
public:
  static constexpr const char* kStructName = "Response";
  // "Required" isn't enforced while reading: a reply without id 1 is read without error into a new
  // object, with resp_code at 0 and its flag clear. Check resp_codeIsSet() or call validate()
  // before taking that 0 as the service's answer.
  static constexpr std::array<BKTFieldInfo, 3> kFields{
      {{1, "resp_code", true}, {2, "msg", false}, {3, "stamp", false}}};
  BKT_FIELD(I32, resp_code, Resp_code)
  BKT_FIELD(BKTString, msg, Msg)
  BKT_FIELD(std::shared_ptr<BKTStamp>, stamp, Stamp)
  BKT_REFS(BKTResponse, resp_code_, msg_, stamp_)
};

// ---- application, device and client facts --------------------------------------------------

class BKTAppInfo : public BKTStruct<BKTAppInfo> {
public:
  static constexpr const char* kStructName = "AppInfo";
  // initWith() takes its ten arguments in this order and raises all ten flags, so an optional
  // string passed as std::nullopt counts as set but isn't written. Several neighbours share a
  // type, and the compiler won't notice two swapped arguments.
  static constexpr std::array<BKTFieldInfo, 10> kFields{{{1, "key", true},
                                                         {2, "version", false},
                                                         {3, "version_index", false},
                                                         {4, "package_name", false},
                                                         {5, "sdk_type", true},
                                                         {6, "sdk_version", true},
                                                         {7, "channel", true},
                                                         {8, "wrapper_type", false},
                                                         {9, "wrapper_version", false},
                                                         {10, "vertical_type", false}}};
  // For the three numbers here the flag alone decides whether they are sent. unsetVersion_index()
  // clears the flag but the getter still returns the old number, while unsetVersion() drops the
  // string too.
  BKT_FIELD(BKTString, key, Key)
  BKT_FIELD(BKTString, version, Version)
  BKT_FIELD(I32, version_index, Version_index)
  BKT_FIELD(BKTString, package_name, Package_name)
  BKT_FIELD(I32, sdk_type, Sdk_type)
  BKT_FIELD(BKTString, sdk_version, Sdk_version)
  BKT_FIELD(BKTString, channel, Channel)
  BKT_FIELD(BKTString, wrapper_type, Wrapper_type)
  BKT_FIELD(BKTString, wrapper_version, Wrapper_version)
  BKT_FIELD(I32, vertical_type, Vertical_type)
  BKT_REFS(BKTAppInfo, key_, version_, version_index_, package_name_, sdk_type_, sdk_version_,
           channel_, wrapper_type_, wrapper_version_, vertical_type_)
};

class BKTResolution : public BKTStruct<BKTResolution> {
public:
  static constexpr const char* kStructName = "Resolution";
  // Height comes first, so initWith(480, 320) means 480 high and 320 wide. With both set, the
  // binary form takes 15 bytes: for each field 1 type byte, 2 id bytes and 4 value bytes, then the
  // stop byte.
  static constexpr std::array<BKTFieldInfo, 2> kFields{{{1, "height", true}, {2, "width", true}}};
  BKT_FIELD(I32, height, Height)
  BKT_FIELD(I32, width, Width)
  BKT_REFS(BKTResolution, height_, width_)
};

class BKTDeviceInfo : public BKTStruct<BKTDeviceInfo> {
public:
  static constexpr const char* kStructName = "DeviceInfo";
  // Id 11 is not used, so from device_board on the position and the id drift apart: it is the
  // entry at index 10 but has id 12. A field 11 in the input matches nothing and is skipped by its
  // wire type. Don't renumber to close the gap, or data written earlier would land in the wrong
  // fields.
  static constexpr std::array<BKTFieldInfo, 16> kFields{{{1, "device_id", false},
                                                         {2, "idmd5", false},
                                                         {3, "mac_address", false},
                                                         {4, "shared_udid", false},
                                                         {5, "model", false},
                                                         {6, "cpu", false},
                                                         {7, "os", false},
                                                         {8, "os_version", false},
                                                         {9, "resolution", false},
                                                         {10, "is_jailbroken", false},
                                                         {12, "device_board", false},
                                                         {13, "device_brand", false},
                                                         {14, "device_manutime", false},
                                                         {15, "device_manufacturer", false},
                                                         {16, "device_manuid", false},
                                                         {17, "device_name", false}}};
  // Nothing here is required, so validate() accepts an object with no field set. is_jailbroken
  // reads as false both when it is unknown and when false was stored; is_jailbrokenIsSet() tells
  // the two apart.
  BKT_FIELD(BKTString, device_id, Device_id)
  BKT_FIELD(BKTString, idmd5, Idmd5)
  BKT_FIELD(BKTString, mac_address, Mac_address)
  BKT_FIELD(BKTString, shared_udid, Shared_udid)
  BKT_FIELD(BKTString, model, Model)
  BKT_FIELD(BKTString, cpu, Cpu)
  BKT_FIELD(BKTString, os, Os)
  BKT_FIELD(BKTString, os_version, Os_version)
  BKT_FIELD(std::shared_ptr<BKTResolution>, resolution, Resolution)
  BKT_FIELD(bool, is_jailbroken, Is_jailbroken)
  BKT_FIELD(BKTString, device_board, Device_board)
  BKT_FIELD(BKTString, device_brand, Device_brand)
  BKT_FIELD(I64, device_manutime, Device_manutime)
  BKT_FIELD(BKTString, device_manufacturer, Device_manufacturer)
  BKT_FIELD(BKTString, device_manuid, Device_manuid)
  BKT_FIELD(BKTString, device_name, Device_name)
  BKT_REFS(BKTDeviceInfo, device_id_, idmd5_, mac_address_, shared_udid_, model_, cpu_, os_,
           os_version_, resolution_, is_jailbroken_, device_board_, device_brand_,
           device_manutime_, device_manufacturer_, device_manuid_, device_name_)
};

class BKTClientStats : public BKTStruct<BKTClientStats> {
public:
  static constexpr const char* kStructName = "ClientStats";
  // The two required counters are set from construction, so a new object passes validate() at
  // once. last_request_spent_ms has no default and stays out of the report until its setter is
  // called.
  static constexpr std::array<BKTFieldInfo, 3> kFields{{{1, "successful_requests", true},
                                                        {2, "failed_requests", true},
                                                        {3, "last_request_spent_ms", false}}};
  // init applies the defaults through the setters, so both counters count as set.
  BKTClientStats() {
    // The codec creates nested objects with this constructor before reading into them, so a
    // counter missing from the input comes back as 0 and set. fresh() clears both again, which is
    // why initWith() and initWithCoder() start without these defaults.
    setSuccessful_requests(0);
    setFailed_requests(0);
  }
  BKT_FIELD(I32, successful_requests, Successful_requests)
  BKT_FIELD(I32, failed_requests, Failed_requests)
  BKT_FIELD(I32, last_request_spent_ms, Last_request_spent_ms)
  BKT_REFS(BKTClientStats, successful_requests_, failed_requests_, last_request_spent_ms_)
};

class BKTMiscInfo : public BKTStruct<BKTMiscInfo> {
public:
  static constexpr const char* kStructName = "MiscInfo";
  // All ten are optional, so a fact that could not be found is simply left unset. Setting it to 0
  // instead would send a real 0: a time_zone of 0 is written, an untouched one is not.
  static constexpr std::array<BKTFieldInfo, 10> kFields{{{1, "time_zone", false},
                                                         {2, "language", false},
                                                         {3, "country", false},
                                                         {4, "latitude", false},
                                                         {5, "longitude", false},
                                                         {6, "carrier", false},
                                                         {7, "latency", false},
                                                         {8, "display_name", false},
                                                         {9, "access_type", false},
                                                         {10, "access_subtype", false}}};
  BKT_FIELD(I32, time_zone, Time_zone)
  BKT_FIELD(BKTString, language, Language)
  BKT_FIELD(BKTString, country, Country)
  BKT_FIELD(double, latitude, Latitude)
  BKT_FIELD(double, longitude, Longitude)
  BKT_FIELD(BKTString, carrier, Carrier)
  BKT_FIELD(I32, latency, Latency)
  BKT_FIELD(BKTString, display_name, Display_name)
  BKT_FIELD(I32, access_type, Access_type)
  BKT_FIELD(BKTString, access_subtype, Access_subtype)
  BKT_REFS(BKTMiscInfo, time_zone_, language_, country_, latitude_, longitude_, carrier_,
           latency_, display_name_, access_type_, access_subtype_)
};

class BKTActiveUser : public BKTStruct<BKTActiveUser> {
public:
  static constexpr const char* kStructName = "ActiveUser";
  // The root's validate() doesn't look in here; call this object's own to find a missing provider
  // or puid.
  static constexpr std::array<BKTFieldInfo, 2> kFields{{{1, "provider", true}, {2, "puid", true}}};
  BKT_FIELD(BKTString, provider, Provider)
  BKT_FIELD(BKTString, puid, Puid)
  BKT_REFS(BKTActiveUser, provider_, puid_)
};

class BKTLatent : public BKTStruct<BKTLatent> {
public:
  static constexpr const char* kStructName = "Latent";
  // The two numbers differ in width, and read() wants both id and wire type to match. An interval
  // sent as i32 would be skipped, leaving its flag clear, so changing a member's type also cuts it
  // off from data already written.
  static constexpr std::array<BKTFieldInfo, 2> kFields{{{1, "latency", true}, {2, "interval", true}}};
  BKT_FIELD(I32, latency, Latency)
  BKT_FIELD(I64, interval, Interval)
  BKT_REFS(BKTLatent, latency_, interval_)
};

class BKTControlPolicy : public BKTStruct<BKTControlPolicy> {
public:
  static constexpr const char* kStructName = "ControlPolicy";
  // A policy with latent unset is still written when the root holds one, as a struct with nothing
  // but its stop byte. The reader then gets a policy object without a latent, which differs from
  // no policy at all.
  static constexpr std::array<BKTFieldInfo, 1> kFields{{{1, "latent", false}}};
  BKT_FIELD(std::shared_ptr<BKTLatent>, latent, Latent)
  BKT_REFS(BKTControlPolicy, latent_)
};

// ---- activation, instant messages, events, errors, sessions --------------------------------

class BKTActivateMsg : public BKTStruct<BKTActivateMsg> {
public:
  static constexpr const char* kStructName = "ActivateMsg";
  // The outer braces belong to std::array, the middle ones to the array inside it and the inner
  // ones to the single BKTFieldInfo.
  static constexpr std::array<BKTFieldInfo, 1> kFields{{{1, "ts", true}}};
  BKT_FIELD(I64, ts, Ts)
  BKT_REFS(BKTActivateMsg, ts_)
};

class BKTError : public BKTStruct<BKTError> {
public:
  static constexpr const char* kStructName = "Error";
  // source is optional, and its getter returns 0 while it is unset, so ask sourceIsSet() before
  // reading a meaning into 0.
  static constexpr std::array<BKTFieldInfo, 3> kFields{
      {{1, "ts", true}, {2, "context", true}, {3, "source", false}}};
  BKT_FIELD(I64, ts, Ts)
  BKT_FIELD(BKTString, context, Context)
  BKT_FIELD(I32, source, Source)
  BKT_REFS(BKTError, ts_, context_, source_)
};

class BKTPropertyValue : public BKTStruct<BKTPropertyValue> {
public:
  static constexpr const char* kStructName = "PropertyValue";
  // Nothing ties the two together: both may be set, and then both are written, or neither, and
  // then the value is an empty struct. Whoever fills it has to set the one that applies.
  static constexpr std::array<BKTFieldInfo, 2> kFields{
      {{1, "string_value", false}, {2, "long_value", false}}};
  BKT_FIELD(BKTString, string_value, String_value)
  BKT_FIELD(I64, long_value, Long_value)
  BKT_REFS(BKTPropertyValue, string_value_, long_value_)
};

class BKTEvent : public BKTStruct<BKTEvent> {
public:
  static constexpr const char* kStructName = "Event";
  // properties is required but may be empty: an event without properties needs a set, empty map.
  // With a null map and the flag raised, validate() passes but write() sends no field 2. Null
  // values inside the map are not allowed when writing or archiving, since both call through each
  // pointer.
  static constexpr std::array<BKTFieldInfo, 5> kFields{{{1, "name", true},
                                                        {2, "properties", true},
                                                        {3, "duration", false},
                                                        {4, "acc", false},
                                                        {5, "ts", true}}};
  BKT_FIELD(BKTString, name, Name)
  BKT_FIELD(BKTMap<BKTPropertyValue>, properties, Properties)
  BKT_FIELD(I64, duration, Duration)
  BKT_FIELD(I32, acc, Acc)
  BKT_FIELD(I64, ts, Ts)
  BKT_REFS(BKTEvent, name_, properties_, duration_, acc_, ts_)
};

class BKTInstantMsg : public BKTStruct<BKTInstantMsg> {
public:
  static constexpr const char* kStructName = "InstantMsg";
  // events and game_events have the same type and differ by id alone, so the order in BKT_REFS is
  // what keeps game events in field 4. List items must not be null when written or archived,
  // though description() prints a null item as "(null)".
  static constexpr std::array<BKTFieldInfo, 4> kFields{
      {{1, "id", true}, {2, "errors", false}, {3, "events", false}, {4, "game_events", false}}};
  BKT_FIELD(BKTString, id, Id)
  BKT_FIELD(BKTList<BKTError>, errors, Errors)
  BKT_FIELD(BKTList<BKTEvent>, events, Events)
  BKT_FIELD(BKTList<BKTEvent>, game_events, Game_events)
  BKT_REFS(BKTInstantMsg, id_, errors_, events_, game_events_)
};

class BKTPage : public BKTStruct<BKTPage> {
public:
  static constexpr const char* kStructName = "Page";
  // Strings are quoted in the description and numbers are not:
  // Page(page_name:"home",duration:1500).
  static constexpr std::array<BKTFieldInfo, 2> kFields{{{1, "page_name", true}, {2, "duration", true}}};
  BKT_FIELD(BKTString, page_name, Page_name)
  BKT_FIELD(I64, duration, Duration)
  BKT_REFS(BKTPage, page_name_, duration_)
};

class BKTLocation : public BKTStruct<BKTLocation> {
public:
  static constexpr const char* kStructName = "Location";
  // On the wire a double keeps its full 8 bytes, but description() shows six decimals: 1.5 becomes
  // 1.500000, and 0.00000012 becomes 0.000000. Don't compare places by their text.
  static constexpr std::array<BKTFieldInfo, 3> kFields{{{1, "lat", true}, {2, "lng", true}, {3, "ts", true}}};
  BKT_FIELD(double, lat, Lat)
  BKT_FIELD(double, lng, Lng)
  BKT_FIELD(I64, ts, Ts)
  BKT_REFS(BKTLocation, lat_, lng_, ts_)
};

class BKTTraffic : public BKTStruct<BKTTraffic> {
public:
  static constexpr const char* kStructName = "Traffic";
  // Both counts are 32-bit, and so are the setters' parameters. A total kept in a wider type must
  // be brought within 2147483647 before it is passed in.
  static constexpr std::array<BKTFieldInfo, 2> kFields{
      {{1, "upload_traffic", true}, {2, "download_traffic", true}}};
  BKT_FIELD(I32, upload_traffic, Upload_traffic)
  BKT_FIELD(I32, download_traffic, Download_traffic)
  BKT_REFS(BKTTraffic, upload_traffic_, download_traffic_)
};

class BKTSession : public BKTStruct<BKTSession> {
public:
  static constexpr const char* kStructName = "Session";
  // duration is stored on its own and not worked out from start_time and end_time; setting one
  // leaves the others as they are. The last three fields are optional, so a session without pages,
  // locations or traffic still passes validate().
  static constexpr std::array<BKTFieldInfo, 7> kFields{{{1, "id", true},
                                                        {2, "start_time", true},
                                                        {3, "end_time", true},
                                                        {4, "duration", true},
                                                        {5, "pages", false},
                                                        {6, "locations", false},
                                                        {7, "traffic", false}}};
  // pages and locations start null. Once a list is set, items can be appended through the getter,
  // and they end up in the session because the getter returns the shared list itself.
  BKT_FIELD(BKTString, id, Id)
  BKT_FIELD(I64, start_time, Start_time)
  BKT_FIELD(I64, end_time, End_time)
  BKT_FIELD(I64, duration, Duration)
  BKT_FIELD(BKTList<BKTPage>, pages, Pages)
  BKT_FIELD(BKTList<BKTLocation>, locations, Locations)
  BKT_FIELD(std::shared_ptr<BKTTraffic>, traffic, Traffic)
  BKT_REFS(BKTSession, id_, start_time_, end_time_, duration_, pages_, locations_, traffic_)
};

// ---- the root -----------------------------------------------------------------------------

class BKTUsageLogEntry : public BKTStruct<BKTUsageLogEntry> {
public:
  static constexpr const char* kStructName = "UsageLogEntry";
  // The first four must be set for validate() to pass. group_info keeps 64-bit numbers in memory,
  // in the description and in the archive, but goes out as i32: 4294967301 is 2^32 + 5 and is
  // written as 5.
  static constexpr std::array<BKTFieldInfo, 12> kFields{{{1, "client_stats", true},
                                                         {2, "app_info", true},
                                                         {3, "device_info", true},
                                                         {4, "misc_info", true},
                                                         {5, "activate_msg", false},
                                                         {6, "instant_msgs", false},
                                                         {7, "sessions", false},
                                                         {8, "stamp", false},
                                                         {9, "id_ledger", false},
                                                         {10, "active_user", false},
                                                         {11, "control_policy", false},
                                                         {12, "group_info", false}}};
  // These pointers start null, client_stats included, although a BKTClientStats has defaults of
  // its own; create each object and set it. The report shares the object with its caller, so later
  // changes to it show up in the next write().
  BKT_FIELD(std::shared_ptr<BKTClientStats>, client_stats, Client_stats)
  BKT_FIELD(std::shared_ptr<BKTAppInfo>, app_info, App_info)
  BKT_FIELD(std::shared_ptr<BKTDeviceInfo>, device_info, Device_info)
  BKT_FIELD(std::shared_ptr<BKTMiscInfo>, misc_info, Misc_info)
  BKT_FIELD(std::shared_ptr<BKTActivateMsg>, activate_msg, Activate_msg)
  BKT_FIELD(BKTList<BKTInstantMsg>, instant_msgs, Instant_msgs)
  BKT_FIELD(BKTList<BKTSession>, sessions, Sessions)
  BKT_FIELD(std::shared_ptr<BKTStamp>, stamp, Stamp)
  BKT_FIELD(std::shared_ptr<BKTIdLedger>, id_ledger, Id_ledger)
  BKT_FIELD(std::shared_ptr<BKTActiveUser>, active_user, Active_user)
  BKT_FIELD(std::shared_ptr<BKTControlPolicy>, control_policy, Control_policy)
  BKT_FIELD(BKTI32Map, group_info, Group_info)
  BKT_REFS(BKTUsageLogEntry, client_stats_, app_info_, device_info_, misc_info_, activate_msg_,
           instant_msgs_, sessions_, stamp_, id_ledger_, active_user_, control_policy_,
           group_info_)
};

// ---- the envelope that carries one encoded, compressed report -------------------------------

class BKEnvelope : public BKTStruct<BKEnvelope> {
public:
  static constexpr const char* kStructName = "BKEnvelope";
  // codex is the one field that validate() lets through unset. The order of entries is also the
  // order on the wire, so length is read before the entity bytes.
  static constexpr std::array<BKTFieldInfo, 10> kFields{{{1, "version", true},
                                                         {2, "address", true},
                                                         {3, "signature", true},
                                                         {4, "serial_num", true},
                                                         {5, "ts_secs", true},
                                                         {6, "length", true},
                                                         {7, "entity", true},
                                                         {8, "guid", true},
                                                         {9, "checksum", true},
                                                         {10, "codex", false}}};
  // The setters are independent: setEntity() updates neither length nor checksum, so whoever
  // replaces the entity must set those again. entity has the same wire type as the strings around
  // it but is held as raw bytes, and description() prints it as hex.
  BKT_FIELD(BKTString, version, Version)
  BKT_FIELD(BKTString, address, Address)
  BKT_FIELD(BKTString, signature, Signature)
  BKT_FIELD(I32, serial_num, Serial_num)
  BKT_FIELD(I32, ts_secs, Ts_secs)
  BKT_FIELD(I32, length, Length)
  BKT_FIELD(std::optional<BKTBinary>, entity, Entity)
  BKT_FIELD(BKTString, guid, Guid)
  BKT_FIELD(BKTString, checksum, Checksum)
  BKT_FIELD(I32, codex, Codex)
  BKT_REFS(BKEnvelope, version_, address_, signature_, serial_num_, ts_secs_, length_, entity_,
           guid_, checksum_, codex_)
};

}  // namespace brimvale::analytics
