/*
 * Pins down the binary form of the model structs byte by byte, then checks reading, validation,
 * keyed coding and descriptions. In the hex texts a field is a type byte, a two-byte id and its
 * value, and a 00 byte ends each struct. Writing depends on a set flag per field and, for
 * pointer-like fields, on a value being present, while validate() looks at required fields.
 * deserialize() throws on bad input, whereas readFromBytes() logs the failure and returns false;
 * both work on an object the caller supplies. sampleEntry() builds the nested entry for the round
 * trips.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"
#include "foundation/Log.h"
#include "analytics/tools/Hex.h"

namespace brimvale::analytics {
namespace {

using testing::hexOf;
using testing::unhex;

// One row of the encoding table: encode builds and serializes a struct, and hex is the expected
// output, spaced by field for reading.
struct EncodingCase {
  const char* name;
  std::function<std::string()> encode;
  const char* hex;
};

TEST(ModelEncoding, WritesExactlyTheSetAndPresentFields) {
  const std::vector<EncodingCase> cases = {
      {"empty struct is one stop byte", [] { return serialize(BKTActivateMsg()); }, "00"},
      {"activate msg ts 1",
       [] {
         BKTActivateMsg m;
         m.setTs(1);
         return serialize(m);
       },
       "0A 0001 0000000000000001 00"},
      {"fresh client stats writes both defaults", [] { return serialize(BKTClientStats()); },
       "08 0001 00000000 08 0002 00000000 00"},
      {"client stats after unsetting field 1",
       [] {
         BKTClientStats s;
         // A fresh object already has fields 1 and 2 flagged with value 0. Unsetting field 1
         // leaves only field 2 in the output.
         s.unsetSuccessful_requests();
         return serialize(s);
       },
       "08 0002 00000000 00"},
      {"device info: string and one bool byte",
       [] {
         BKTDeviceInfo d;
         d.setDevice_id("ab");
         // A bool takes a single byte after its header, here 01 in field 000A.
         d.setIs_jailbroken(true);
         return serialize(d);
       },
       "0B 0001 00000002 6162 02 000A 01 00"},
      {"misc info latitude is an 8-byte double",
       [] {
         BKTMiscInfo m;
         m.setLatitude(1.0);
         return serialize(m);
       },
       "04 0004 3FF0000000000000 00"},
      {"location lat 0.0 still written", [] {
         BKTLocation l;
         // Setting a field flags it whatever the value, so 0.0 is written. Skipping zero values
         // would lose a real latitude of 0.
         l.setLat(0.0);
         return serialize(l);
       },
       "04 0001 0000000000000000 00"},
      {"control policy without latent", [] { return serialize(BKTControlPolicy()); }, "00"},
      {"empty events list is a list header", [] {
         BKTInstantMsg m;
         // A present but empty list still writes its header: element type 0C and a four-byte count
         // of 0. Only an absent list is left out.
         m.setEvents(makeList<BKTEvent>());
         return serialize(m);
       },
       "0F 0003 0C 00000000 00"},
      {"property value with only long_value", [] {
         BKTPropertyValue v;
         v.setLong_value(5);
         return serialize(v);
       },
       "0A 0002 0000000000000005 00"},
      {"ledger with empty snapshots map", [] {
         BKTIdLedger l;
         // The map header names the key type 0B and the value type 0C before the count, even with
         // no entries to follow.
         l.setSnapshots(makeMap<BKTIdRecord>());
         return serialize(l);
       },
       "0D 0001 0B 0C 00000000 00"},
      {"group_info keeps the low 32 bits", [] {
         // The map holds 64-bit values but writes 32-bit ones (type 08): 2^32 + 5 goes out as
         // 00000005. A count beyond 32 bits does not survive serialization.
         BKTUsageLogEntry e;
         e.setGroup_info(std::make_shared<std::map<std::string, std::int64_t>>(
             std::map<std::string, std::int64_t>{{"g", (std::int64_t{1} << 32) + 5}}));
         return serialize(e);
       },
       "0D 000C 0B 08 00000001 00000001 67 00000005 00"},
      {"history without old value: fields 1, 3, 4", [] {
         // The absent old value leaves a gap in the ids: field 3 follows field 1 directly.
         auto h = BKTIdHistory::initWith("d", std::nullopt, "n", I64{2});
         return serialize(*h);
       },
       "0B 0001 00000001 64 0B 0003 00000001 6E 0A 0004 0000000000000002 00"},
      {"event without properties has no field 2", [] {
         BKTEvent e;
         e.setName("e");
         e.setTs(3);
         return serialize(e);
       },
       "0B 0001 00000001 65 0A 0005 0000000000000003 00"},
      {"envelope entity is binary, codex optional", [] {
         BKEnvelope env;
         env.setSerial_num(7);
         // Binary data shares type 0B with strings and is preceded by its length, so the 00 byte
         // inside it does not end anything.
         env.setEntity(BKTBinary{{0x00, 0xFF}});
         return serialize(env);
       },
       "08 0004 00000007 0B 0007 00000002 00FF 00"},
      {"root nests members in id order", [] {
         BKTUsageLogEntry e;
         auto stats = std::make_shared<BKTClientStats>();
         // Leaves only field 1 in the nested stats. The two final 00 bytes of the expected text
         // close the inner struct and then the root.
         stats->unsetFailed_requests();
         e.setClient_stats(stats);
         auto activate = std::make_shared<BKTActivateMsg>();
         activate->setTs(1);
         e.setActivate_msg(activate);
         return serialize(e);
       },
       "0C 0001 08 0001 00000000 00 0C 0005 0A 0001 0000000000000001 00 00"},
  };
  // The expected text goes through unhex and hexOf too, so its spacing does not matter and a
  // mismatch prints both sides in the same form.
  for (const auto& c : cases) EXPECT_EQ(hexOf(c.encode()), hexOf(unhex(c.hex))) << c.name;
}

// Setting a pointer field to null raises its flag but leaves nothing to write. validate() goes by
// the flag, so it accepts an entry whose output is a lone stop byte.
TEST(ModelEncoding, FieldsSetToAbsentAreFlaggedButNotWrittenAndPassValidate) {
  BKTUsageLogEntry e;
  e.setClient_stats(nullptr);
  e.setApp_info(nullptr);
  e.setDevice_info(nullptr);
  e.setMisc_info(nullptr);
  EXPECT_TRUE(e.client_statsIsSet());
  EXPECT_EQ(hexOf(serialize(e)), "00");
  EXPECT_NO_THROW(e.validate());

  auto location = BKTLocation::initWith(1.5, 2.5, I64{9});
  EXPECT_TRUE(location->latIsSet() && location->lngIsSet() && location->tsIsSet());
  // The third argument fills a field that a fresh object leaves unset, so three fields are written
  // here instead of two.
  auto stats = BKTClientStats::initWith(I32{1}, I32{2}, I32{3});
  EXPECT_EQ(hexOf(serialize(*stats)),
            hexOf(unhex("08 0001 00000001 08 0002 00000002 08 0003 00000003 00")));
}

// For numbers, unsetting clears just the flag: ts() and description() still show 42, and only the
// written output changes. Code that needs to know whether a number is there must ask tsIsSet(). An
// optional string such as key loses its value as well.
TEST(ModelEncoding, UnsetNumberKeepsItsValueButIsNotWritten) {
  BKTActivateMsg m;
  m.setTs(42);
  m.unsetTs();
  EXPECT_FALSE(m.tsIsSet());
  EXPECT_EQ(m.ts(), 42);
  EXPECT_EQ(m.description(), "ActivateMsg(ts:42)");
  EXPECT_EQ(hexOf(serialize(m)), "00");
  EXPECT_EQ(BKTActivateMsg().description(), "ActivateMsg(ts:0)");

  BKTAppInfo a;
  a.setKey("k");
  a.unsetKey();
  EXPECT_FALSE(a.key().has_value());
}

TEST(ModelEncoding, ListsAndMapsAreSharedWithTheCaller) {
  BKTSession s;
  s.setPages(makeList<BKTPage>());
  auto page = std::make_shared<BKTPage>();
  page->setPage_name("p");
  page->setDuration(1);
  // pages() hands out the same list that was set, so a page added through it becomes part of the
  // session. A copying getter would leave the serialized list empty.
  s.pages()->push_back(page);

  BKTSession back;
  deserialize(serialize(s), back);
  ASSERT_TRUE(back.pages());
  ASSERT_EQ(back.pages()->size(), 1u);
  EXPECT_EQ(*(*back.pages())[0]->page_name(), "p");
}

// validate() stops at the first required field that is missing and names it in the reason. Each
// case therefore fixes the order of the checks as well as the text.
TEST(ModelValidate, NamesTheFirstMissingRequiredField) {
  struct Case {
    std::function<void()> validate;
    const char* message;  // nullptr: passes
  };
  // Fills the required fields of an envelope. Codex is a parameter because validation has to pass
  // with it and without it.
  auto envelope = [](bool withCodex) {
    BKEnvelope e;
    e.setVersion("V1.0");
    e.setAddress("a");
    e.setSignature("s");
    e.setSerial_num(1);
    e.setTs_secs(1);
    e.setLength(1);
    e.setEntity(BKTBinary{});
    e.setGuid("g");
    e.setChecksum("c");
    if (withCodex) e.setCodex(0);
    return e;
  };
  const std::vector<Case> cases = {
      {[] { BKTUsageLogEntry().validate(); }, "Required field 'client_stats' is not set."},
      {[] {
         BKTUsageLogEntry e;
         // With client_stats in place the check moves on to the next required field, app_info.
         e.setClient_stats(std::make_shared<BKTClientStats>());
         e.validate();
       },
       "Required field 'app_info' is not set."},
      {[] { BKTClientStats().validate(); }, nullptr},
      {[] { BKTDeviceInfo().validate(); }, nullptr},
      {[] { BKTEvent().validate(); }, "Required field 'name' is not set."},
      {[] { BKEnvelope().validate(); }, "Required field 'version' is not set."},
      {[&] {
         auto e = envelope(false);
         e.unsetChecksum();
         e.validate();
       },
       "Required field 'checksum' is not set."},
      {[&] { envelope(false).validate(); }, nullptr},
      {[&] { envelope(true).validate(); }, nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].message) {
      EXPECT_NO_THROW(cases[i].validate()) << i;
      continue;
    }
    try {
      cases[i].validate();
      // Without this line a validate() that wrongly passes would go unnoticed, since the
      // expectations sit in the catch block.
      ADD_FAILURE() << "case " << i << " did not throw";
    } catch (const BKTProtocolException& e) {
      EXPECT_EQ(e.reason(), cases[i].message) << i;
      EXPECT_EQ(BKTProtocolException::name(), "TProtocolException");
    }
  }
}

TEST(ModelReading, KeepsWhatItKnowsAndSkipsTheRest) {
  // Unknown id 9 (a string), known id 1 with the wrong type (i64), then id 2 as expected.
  BKTPage page;
  // A field counts only when both its id and its type match. The i64 under id 1 is skipped with
  // its full eight bytes, which keeps the reader aligned for duration 3.
  deserialize(unhex("0B 0009 00000002 7A7A  0A 0001 0000000000000007  0A 0002 0000000000000003 00"), page);
  EXPECT_FALSE(page.page_nameIsSet());
  EXPECT_TRUE(page.durationIsSet());
  EXPECT_EQ(page.duration(), 3);

  BKTResponse reply;
  // Field 1 arrives as the string "1" and is not converted to a number, so resp_code stays 0 and
  // unset while the message after it is still read.
  deserialize(unhex("0B 0001 00000001 31 0B 0002 00000002 6F6B 00"), reply);
  EXPECT_FALSE(reply.resp_codeIsSet());
  EXPECT_EQ(reply.resp_code(), 0);
  EXPECT_EQ(*reply.msg(), "ok");
  EXPECT_FALSE(reply.stampIsSet());
  EXPECT_EQ(reply.stamp(), nullptr);

  BKTAppInfo app;
  deserialize(unhex("0B 0005 00000001 31 00"), app);
  EXPECT_FALSE(app.sdk_typeIsSet());

  BKTSession session;  // field 7 arrives as a list of structs
  // Skipping the list means walking through its one struct up to that struct's own stop byte. Only
  // then does the reader reach field 9 and the final stop.
  deserialize(unhex("0F 0007 0C 00000001 08 0001 00000001 00 08 0009 00000001 00"), session);
  EXPECT_FALSE(session.trafficIsSet());
  EXPECT_EQ(session.traffic(), nullptr);
}

TEST(ModelReading, ContainersDefaultsAndDuplicates) {
  BKTUsageLogEntry root;  // client_stats without fields, empty sessions, group_info {"g": -1}
  deserialize(unhex("0C 0001 00  0F 0007 0C 00000000  0D 000C 0B 08 00000001 00000001 67 FFFFFFFF 00"),
              root);
  ASSERT_TRUE(root.client_stats());
  // The input sets neither field. The flags come from the defaults of a new BKTClientStats, which
  // reading keeps.
  EXPECT_TRUE(root.client_stats()->successful_requestsIsSet());
  EXPECT_TRUE(root.client_stats()->failed_requestsIsSet());
  EXPECT_FALSE(root.client_stats()->last_request_spent_msIsSet());
  ASSERT_TRUE(root.sessions());
  EXPECT_TRUE(root.sessions()->empty());
  // The 32-bit FFFFFFFF is widened with its sign, giving -1 and not 4294967295.
  EXPECT_EQ(root.group_info()->at("g"), -1);

  // A stamp whose map names "k" twice keeps the later value.
  BKTStamp stamp;
  deserialize(unhex("0D 0001 0B 0C 00000002"
                    " 00000001 6B 0B 0001 00000001 61 00"
                    " 00000001 6B 0B 0001 00000001 62 00 00"),
              stamp);
  ASSERT_EQ(stamp.property()->size(), 1u);
  EXPECT_EQ(*stamp.property()->at("k")->value(), "b");

  BKTInstantMsg nothing;
  deserialize(unhex("00"), nothing);
  EXPECT_FALSE(nothing.idIsSet() || nothing.errorsIsSet() || nothing.eventsIsSet() ||
               nothing.game_eventsIsSet());
}

TEST(ModelReading, BadInputThrowsKeepsThePartAndIsLoggedByTheSafeReader) {
  std::vector<std::string> lines;
  // The sink writes into the local lines vector, so it has to be removed before this test returns.
  foundation::log::setSink([&](std::string_view t, bool) { lines.emplace_back(t); });
  struct Case {
    const char* name;
    const char* hex;
  };
  // Each input starts with a complete duration of 7, so the checks can tell a kept partial result
  // from an untouched page.
  const std::vector<Case> cases = {
      {"ends inside a value", "0A 0002 0000000000000007 0B 0001 00000005 6162"},
      {"no stop byte", "0A 0002 0000000000000007"},
      {"string longer than the input", "0A 0002 0000000000000007 0B 0001 7FFFFFFF 00"},
      {"negative string size", "0A 0002 0000000000000007 0B 0001 FFFFFFFF 00"},
  };
  for (const auto& c : cases) {
    BKTPage page;
    EXPECT_ANY_THROW(deserialize(unhex(c.hex), page)) << c.name;
    BKTPage safe;
    // Cleared after the throwing read, so the count below covers the line logged by
    // readFromBytes() alone.
    lines.clear();
    EXPECT_FALSE(readFromBytes(unhex(c.hex), safe)) << c.name;
    EXPECT_EQ(safe.duration(), 7) << c.name;  // the part read before the failure is kept
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(lines[0].rfind("Exception occurred: ", 0), 0u) << lines[0];
  }
  // A list claiming more elements than the input can hold is refused before any allocation.
  BKTSession session;
  EXPECT_FALSE(readFromBytes(unhex("0F 0005 0C 7FFFFFFF 00"), session));
  foundation::log::setSink(nullptr);
}

// An entry with the four members that validate() names or accepts as null, plus messages and group
// counts. It includes values that simple coding tends to lose: a false bool, a negative time zone
// and non-ASCII text.
std::shared_ptr<BKTUsageLogEntry> sampleEntry() {
  auto e = std::make_shared<BKTUsageLogEntry>();
  auto stats = std::make_shared<BKTClientStats>();
  stats->setLast_request_spent_ms(12);
  e->setClient_stats(stats);
  auto app = std::make_shared<BKTAppInfo>();
  app->setKey("5b1e04c97a3d62f8e0a4b7c1");
  app->setSdk_type(1);
  app->setChannel("App Store");
  e->setApp_info(app);
  auto device = std::make_shared<BKTDeviceInfo>();
  device->setResolution(BKTResolution::initWith(I32{1080}, I32{1920}));
  device->setIs_jailbroken(false);
  e->setDevice_info(device);
  auto misc = std::make_shared<BKTMiscInfo>();
  misc->setTime_zone(-3);
  misc->setLanguage("zh-Hans");
  e->setMisc_info(misc);
  auto msg = std::make_shared<BKTInstantMsg>();
  msg->setId("S1");
  msg->setEvents(makeList<BKTEvent>());
  auto event = std::make_shared<BKTEvent>();
  event->setName("start");
  // Larger than 32 bits, so the round trip would change it if timestamps were narrowed.
  event->setTs(1700000000000);
  event->setProperties(makeMap<BKTPropertyValue>());
  auto value = std::make_shared<BKTPropertyValue>();
  value->setString_value("夜");
  (*event->properties())["k"] = value;
  msg->events()->push_back(event);
  e->setInstant_msgs(makeList<BKTInstantMsg>(msg));
  // Both counts fit in 32 bits. Larger ones would be cut when written, and the keyed and binary
  // results could no longer be compared this way.
  e->setGroup_info(std::make_shared<std::map<std::string, std::int64_t>>(
      std::map<std::string, std::int64_t>{{"a", 1}, {"b", -2}}));
  return e;
}

TEST(ModelCoding, BytesAndKeyedCodingRoundTrip) {
  auto e = sampleEntry();
  const std::string bytes = serialize(*e);
  BKTUsageLogEntry back;
  deserialize(bytes, back);
  // The copies are compared by serializing them again, which covers the nested members; the
  // description is a second check on what reads back.
  EXPECT_EQ(serialize(back), bytes);
  EXPECT_EQ(back.description(), e->description());

  auto decoded = BKTUsageLogEntry::initWithCoder(e->encodeWithCoder());
  // Keyed coding must keep the set flags as well as the values, otherwise the bytes would differ.
  EXPECT_EQ(serialize(*decoded), bytes);
  // Keyed decoding does not apply init's defaults.
  auto stats = BKTClientStats::initWithCoder({});
  EXPECT_FALSE(stats->successful_requestsIsSet());
}

TEST(ModelCoding, DescriptionFormats) {
  auto location = BKTLocation::initWith(1.5, -2.0, I64{1} << 40);
  // Doubles print with six decimals, and the number 1099511627776 is 2^40.
  EXPECT_EQ(location->description(), "Location(lat:1.500000,lng:-2.000000,ts:1099511627776)");
  BKTPage page;
  // An absent string prints as (null) inside its quotes, while an absent struct, such as stamp
  // below, prints it without quotes.
  EXPECT_EQ(page.description(), "Page(page_name:\"(null)\",duration:0)");
  BKTResponse reply;
  reply.setMsg("m");
  EXPECT_EQ(reply.description(), "Response(resp_code:0,msg:\"m\",stamp:(null))");
}

}  // namespace
}  // namespace brimvale::analytics
