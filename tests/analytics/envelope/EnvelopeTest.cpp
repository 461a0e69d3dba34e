/*
 * Checks how a usage log becomes an envelope file: encoded, deflated, perhaps encrypted, signed,
 * numbered and saved. A fixed log is handed to the builder, and the result is read back by a
 * separate decoder and recomputed here byte by byte. The user defaults carry the signature and the
 * serial number from one envelope, and one builder, to the next. The last tests leave the builder
 * out and cover file naming and listing alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "analytics/device/BKANUtil.h"
#include "analytics/envelope/BKANDeflated.h"
#include "analytics/envelope/BeaconEnvelope.h"
#include "analytics/envelope/BeaconUtility.h"
#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"
#include "analytics/tools/Hex.h"
#include "analytics/tools/PythonDecoder.h"
#include "crypto/Crypto.h"
#include "foundation/Bundle.h"
#include "foundation/UserDefaults.h"
#include "support/Environment.h"

namespace brimvale::analytics {
namespace {

namespace fs = std::filesystem;
using foundation::Value;
using testing::at;

// Stands for the report builder: one recorded log, encoded and deflated.
class RecordedLog : public BeaconEntitySource {
public:
  // Must point at the builder in use before an envelope is made, because entityData() writes
  // through it without a null check.
  BeaconEnvelope* envelope = nullptr;
  // Values the stamp would supply. An empty optional means the stamp has no such setting, which is
  // different from a setting of "0".
  std::optional<std::string> codex, bkid;
  bool encrypt = false;
  // When false, entityData() returns nothing and leaves the builder's length alone, as if there
  // were nothing to report.
  bool hasLog = true;
  int activateFlags = 0;
  std::string encoded;

  // Fills at least one field in each part of the log, with values that show up a wrong width, sign
  // or encoding: times beyond 32 bits, a negative number, a non-ASCII text, a false flag and
  // fractional coordinates. Some fields stay unset on purpose, so the decoder can tell a written
  // zero from a field left out.
  RecordedLog() {
    BKTUsageLogEntry e;
    auto stats = std::make_shared<BKTClientStats>();
    stats->setLast_request_spent_ms(250);
    e.setClient_stats(stats);
    auto app = std::make_shared<BKTAppInfo>();
    app->setKey("5b8af8d0d0261877675831de");
    app->setVersion("1");
    app->setSdk_type(1);
    app->setSdk_version("2.1.0.0");
    app->setChannel("App Store");
    e.setApp_info(app);
    auto device = std::make_shared<BKTDeviceInfo>();
    device->setDevice_id("abc");
    device->setMac_address("02:00:00:00:00:00");
    device->setResolution(BKTResolution::initWith(I32{1080}, I32{1920}));
    device->setIs_jailbroken(false);
    e.setDevice_info(device);
    auto misc = std::make_shared<BKTMiscInfo>();
    misc->setTime_zone(8);
    misc->setLanguage("zh-CN");
    misc->setAccess_type(2);
    e.setMisc_info(misc);
    auto activate = std::make_shared<BKTActivateMsg>();
    activate->setTs(1700000000123);
    e.setActivate_msg(activate);
    auto msg = std::make_shared<BKTInstantMsg>();
    msg->setId("S1");
    msg->setEvents(makeList<BKTEvent>());
    auto event = std::make_shared<BKTEvent>();
    event->setName("level");
    event->setTs(1700000000500);
    event->setAcc(3);
    event->setProperties(makeMap<BKTPropertyValue>());
    auto text = std::make_shared<BKTPropertyValue>();
    text->setString_value("夜");
    (*event->properties())["name"] = text;
    auto number = std::make_shared<BKTPropertyValue>();
    number->setLong_value(-7);
    (*event->properties())["score"] = number;
    msg->events()->push_back(event);
    e.setInstant_msgs(makeList<BKTInstantMsg>(msg));
    auto session = std::make_shared<BKTSession>();
    session->setId("S1");
    session->setStart_time(1700000000000);
    session->setEnd_time(1700000060000);
    session->setDuration(60000);
    session->setLocations(makeList<BKTLocation>(BKTLocation::initWith(31.25, 121.5, I64{1700000001000})));
    e.setSessions(makeList<BKTSession>(session));
    // The value needs 33 bits: 4294967296 + 5. The first test reads back 5, so only the low 32
    // bits reach the wire.
    e.setGroup_info(std::make_shared<std::map<std::string, std::int64_t>>(
        std::map<std::string, std::int64_t>{{"exp", (std::int64_t{1} << 32) + 5}}));
    // Encoded once, so that each test can compare lengths and deflated bytes with the same input.
    encoded = serialize(e);
  }
  // Reports the length of the encoded log before deflating, since that is what the envelope's
  // length field holds, and returns the deflated bytes. Setting the length is a side effect the
  // builder relies on: without it the length and checksum comparisons below would fail.
  std::optional<Bytes> entityData() override {
    if (!hasLog) return std::nullopt;
    envelope->setLength(static_cast<std::uint32_t>(encoded.size()));
    return BKANDeflated::deflatedData(encoded);
  }
  void setActivateMsgFlag() override { ++activateFlags; }
  // Answers for two keys only; any other key counts as not set.
  std::optional<std::string> stampPropertyValueWithKey(const std::string& key) override {
    return key == "codex" ? codex : key == "bkid" ? bkid
                                                  : std::nullopt;
  }
  bool encryptEnabled() override { return encrypt; }
  // Read again for each envelope, so a test can change the key after the builder was made.
  std::string appid() override { return key; }
  std::string key = "5b8af8d0d0261877675831de";
};

class EnvelopeTest : public ::testing::Test {
protected:
  // The builder works on the same defaults and log that the tests hold, so a change to log_ shows
  // in the next envelope. The back pointer comes last because the builder has to exist first.
  void SetUp() override {
    defaults_ = std::make_unique<foundation::UserDefaults>(home_.root() / "defaults.plist");
    envelope_ = std::make_unique<BeaconEnvelope>(*defaults_, log_, "5b8af8d0d0261877675831de", "VENDOR", "shared");
    log_.envelope = envelope_.get();
  }
  // Reads in binary and returns an empty string when the file can't be opened, so a comparison
  // with expected bytes fails rather than throws.
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Members are destroyed in reverse order: the builder goes before the log and defaults it uses,
  // and the temporary home goes last, after everything that keeps files in it.
  brimvale::testing::ScopedXdgHome home_;
  std::unique_ptr<foundation::UserDefaults> defaults_;
  RecordedLog log_;
  std::unique_ptr<BeaconEnvelope> envelope_;
};

TEST_F(EnvelopeTest, PythonThriftAndZlibDecodeWhatWasRecorded) {
  auto made = envelope_->makeEnvelopeData();
  ASSERT_TRUE(made.bytes && made.file);
  // The bytes handed back are the very bytes on disk, so a caller may use either.
  EXPECT_EQ(readFile(*made.file), std::string(made.bytes->begin(), made.bytes->end()));
  EXPECT_TRUE(testing::hasShape(made.file->filename().string(), testing::repeat('d', 13) + "_envelope.log"));
  EXPECT_EQ(made.file->parent_path(), home_.root() / "cache/brimvale" / foundation::Bundle::main().identifier() / ".beacon");
  // The activation message is flagged once for one written envelope; the test without an entity
  // expects no call.
  EXPECT_EQ(log_.activateFlags, 1);

  std::string error;
  // No separate entity file is passed, because an unencrypted entity can be inflated straight from
  // the envelope.
  auto decoded = testing::decodeEnvelope(*made.file, std::nullopt, error);
  ASSERT_TRUE(decoded) << error;
  const Value& d = *decoded;
  for (const char* check : {"consumed_all", "checksum_ok", "length_ok", "log_consumed_all"})
    EXPECT_EQ(at(d, {"checks", check}), Value(true)) << check;
  EXPECT_EQ(at(d, {"envelope", "version"}), Value("V1.0"));
  EXPECT_EQ(at(d, {"envelope", "address"}), Value("5b8af8d0d0261877675831de"));
  // Fresh defaults hold no serial number; it counts as 0 and the first envelope carries 1.
  EXPECT_EQ(at(d, {"envelope", "serial_num"}), Value(1));
  EXPECT_EQ(at(d, {"envelope", "codex"}), Value(0));
  // The size before deflating, not the size of the entity in the envelope.
  EXPECT_EQ(at(d, {"envelope", "length"}), Value(static_cast<std::int64_t>(log_.encoded.size())));
  EXPECT_EQ(at(d, {"envelope", "ts_secs"}), Value(static_cast<std::int64_t>(envelope_->timestamp())));
  EXPECT_TRUE(testing::hasShape(*at(d, {"envelope", "signature"}).get<std::string>(), testing::repeat('h', 64)));
  EXPECT_TRUE(testing::hasShape(*at(d, {"envelope", "guid"}).get<std::string>(), testing::repeat('h', 64)));

  const Value log = at(d, {"log"});
  // Only the time spent was set, yet both request counters come back as 0: these fields are
  // written even when nobody set them, unlike version_index below.
  EXPECT_EQ(at(log, {"client_stats"}),
            Value(foundation::Dictionary{{"successful_requests", Value(0)}, {"failed_requests", Value(0)}, {"last_request_spent_ms", Value(250)}}));
  EXPECT_EQ(at(log, {"app_info", "key"}), Value("5b8af8d0d0261877675831de"));
  EXPECT_EQ(at(log, {"app_info", "channel"}), Value("App Store"));
  EXPECT_EQ(at(log, {"app_info", "version_index"}), Value());  // never set, never written
  EXPECT_EQ(at(log, {"device_info", "resolution"}),
            Value(foundation::Dictionary{{"height", Value(1080)}, {"width", Value(1920)}}));
  EXPECT_EQ(at(log, {"device_info", "is_jailbroken"}), Value(false));
  EXPECT_EQ(at(log, {"device_info", "mac_address"}), Value("02:00:00:00:00:00"));
  EXPECT_EQ(at(log, {"misc_info", "language"}), Value("zh-CN"));
  EXPECT_EQ(at(log, {"misc_info", "access_type"}), Value(2));
  EXPECT_EQ(at(log, {"activate_msg", "ts"}), Value(std::int64_t{1700000000123}));
  // The value is kept in a named variable because get() returns a pointer into it; the pointer
  // would dangle if it came from a temporary. The events, sessions and locations below follow the
  // same pattern.
  const Value msgsValue = at(log, {"instant_msgs"});
  const auto* msgs = msgsValue.get<foundation::Array>();
  ASSERT_TRUE(msgs && msgs->size() == 1);
  const Value eventsValue = at((*msgs)[0], {"events"});
  const auto* events = eventsValue.get<foundation::Array>();
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ(at((*events)[0], {"name"}), Value("level"));
  EXPECT_EQ(at((*events)[0], {"acc"}), Value(3));
  EXPECT_EQ(at((*events)[0], {"properties", "name", "string_value"}), Value("夜"));
  EXPECT_EQ(at((*events)[0], {"properties", "score", "long_value"}), Value(-7));
  const Value sessionsValue = at(log, {"sessions"});
  const auto* sessions = sessionsValue.get<foundation::Array>();
  ASSERT_TRUE(sessions && sessions->size() == 1);
  EXPECT_EQ(at((*sessions)[0], {"duration"}), Value(60000));
  const Value locationsValue = at((*sessions)[0], {"locations"});
  const auto* locations = locationsValue.get<foundation::Array>();
  ASSERT_TRUE(locations && locations->size() == 1);
  EXPECT_EQ(at((*locations)[0], {"lat"}), Value(31.25));
  // 4294967301 was recorded; 5 is what is left in the low 32 bits.
  EXPECT_EQ(at(log, {"group_info", "exp"}), Value(5));
}

TEST_F(EnvelopeTest, FirstEnvelopeFixesTheSignatureAndTheSerialGrows) {
  auto first = envelope_->makeEnvelopeData();
  ASSERT_TRUE(first.file);
  const auto signature = *envelope_->signature();
  const std::uint32_t ts = envelope_->timestamp();
  const std::array<std::size_t, 4> seedBytes{0, 1, 30, 31};
  // The time is spread over the two ends of the signature, lowest byte first. For a time of
  // 0x6553F100, byte 0 is 0x00, byte 1 is 0xF1, byte 30 is 0x53 and byte 31 is 0x65.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(signature[seedBytes[k]], static_cast<std::uint8_t>(ts >> (8 * k))) << k;
  auto stored = defaults_->data("bkSignature");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, foundation::Data(signature.begin(), signature.end()));
  // The stored number is the one the next envelope will carry: 2 after envelope 1, and 3 after
  // envelope 2 further down.
  EXPECT_EQ(defaults_->integer("bkSerialNum"), 2);

  // The GUID: entity and identity digests interleaved, seeded with the signature, XOR the time.
  auto entity = *envelope_->enveloper().entity();
  auto entityMD5 = crypto::md5(crypto::ByteView(entity.bytes));
  // The last two constructor arguments, joined without a separator.
  auto identityMD5 = crypto::md5("VENDORshared");
  const auto& guid = envelope_->guid();
  // Even positions take the entity digest and odd ones the identity digest, both at i / 2, so 32
  // positions use up two digests of 16 bytes. Position 5, for example, is identityMD5[2] XOR the
  // second time byte. At 0, 1, 30 and 31 the signature byte replaces the digest; in this first
  // envelope it equals the time byte it is XORed with, so those four GUID bytes are 0.
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint8_t base = (i == 0 || i == 1 || i == 30 || i == 31) ? signature[i] : (i % 2 ? identityMD5[i / 2] : entityMD5[i / 2]);
    EXPECT_EQ(guid[i], static_cast<std::uint8_t>(base ^ static_cast<std::uint8_t>(ts >> (8 * (i % 4))))) << i;
  }
  char numbers[64];
  // Serial number, time and length run together as signed decimals: 1, 1700000000 and 400 give
  // "11700000000400". Three ints need at most 33 characters, so the buffer is large enough.
  std::snprintf(numbers, sizeof numbers, "%d%d%d", 1, static_cast<int>(ts), static_cast<int>(log_.encoded.size()));
  EXPECT_EQ(*envelope_->enveloper().checksum(), crypto::md5Hex(crypto::hex(signature) + numbers + crypto::hex(guid)));
  EXPECT_NO_THROW(envelope_->enveloper().validate());

  // A later builder (another launch) keeps the signature; the serial number goes on.
  BeaconEnvelope again(*defaults_, log_, "5b8af8d0d0261877675831de", "VENDOR", "shared");
  // The log has to report its length to the new builder; otherwise the old one would receive it.
  log_.envelope = &again;
  auto second = again.makeEnvelopeData();
  ASSERT_TRUE(second.file);
  EXPECT_EQ(*again.signature(), signature);
  EXPECT_EQ(again.enveloper().serial_num(), 2);
  EXPECT_EQ(defaults_->integer("bkSerialNum"), 3);
}

TEST_F(EnvelopeTest, EncryptionFollowsTheStampThenTheSetting) {
  struct Case {
    std::optional<std::string> codex;
    bool encryptEnabled;
    int expected;
  };
  // A stamp value wins in both directions: "0" turns encryption off although the setting asks for
  // it, and "1" turns it on although the setting doesn't. The setting decides only when the stamp
  // says nothing.
  for (const auto& c : std::vector<Case>{{std::nullopt, false, 0}, {std::nullopt, true, 1}, {"0", true, 0}, {"1", false, 1}}) {
    log_.codex = c.codex;
    log_.encrypt = c.encryptEnabled;
    auto made = envelope_->makeEnvelopeData();
    ASSERT_TRUE(made.file);
    EXPECT_EQ(envelope_->enveloper().codex(), c.expected);
    const auto& sealed = envelope_->enveloper().entity()->bytes;
    const auto& sig = *envelope_->signature();
    if (c.expected == 0) {
      // With codex 0 the entity is the deflated log itself, with nothing added around it.
      EXPECT_EQ(sealed, *BKANDeflated::deflatedData(log_.encoded));
      continue;
    }
    // The service opens it with the key cut from the signature the envelope carries.
    Bytes key(sig.begin() + BeaconEnvelope::kKeyOffset, sig.begin() + BeaconEnvelope::kKeyOffset + 16);
    auto opened = BeaconUtility::AES128DecryptData(sealed, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *BKANDeflated::deflatedData(log_.encoded));
    // The decoder gets the decrypted entity as a file of its own, and reads the remaining fields
    // from the envelope. The checksum and length checks still hold, because the length counts the
    // encoded log and not the encrypted bytes.
    const fs::path entityFile = home_.root() / "entity.bin";
    std::ofstream(entityFile, std::ios::binary).write(reinterpret_cast<const char*>(opened->data()), opened->size());
    std::string error;
    auto decoded = testing::decodeEnvelope(*made.file, entityFile, error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(at(*decoded, {"checks", "checksum_ok"}), Value(true));
    EXPECT_EQ(at(*decoded, {"checks", "length_ok"}), Value(true));
    EXPECT_EQ(at(*decoded, {"envelope", "codex"}), Value(1));
    EXPECT_EQ(at(*decoded, {"log", "app_info", "key"}), Value("5b8af8d0d0261877675831de"));
  }
}

TEST_F(EnvelopeTest, NoEntityWritesNothingButCountsTheAttempt) {
  log_.hasLog = false;
  auto made = envelope_->makeEnvelopeData();
  // Both results are empty, so a caller that tests either one sees the failure.
  EXPECT_FALSE(made.bytes || made.file);
  EXPECT_TRUE(BeaconUtility::envelopeFiles().empty());
  EXPECT_EQ(defaults_->integer("bkSerialNum"), 1);                  // absent counted as 0, plus one
  EXPECT_FALSE(fs::exists(BeaconUtility::exchangeIdentityPath()));  // no signature text yet
  // With no envelope written, the activation message must not be flagged.
  EXPECT_EQ(log_.activateFlags, 0);
}

TEST_F(EnvelopeTest, IdentityFileIsRewrittenOnlyWhenItChanges) {
  envelope_->makeEnvelopeData();
  const fs::path file = BeaconUtility::exchangeIdentityPath();
  const std::string first = readFile(file);
  const auto& sig = *envelope_->signature();
  BKANJsonParser parser;
  auto json = parser.objectWithString(first);
  ASSERT_TRUE(json) << first;
  EXPECT_EQ(at(*json, {"appkey"}), Value("5b8af8d0d0261877675831de"));
  EXPECT_EQ(at(*json, {"signature"}), Value(crypto::hex(sig)));
  // The checksum covers the hex text of 16 signature bytes, positions 2 to 17, and not the raw
  // bytes.
  EXPECT_EQ(at(*json, {"checksum"}), Value(crypto::md5Hex(crypto::hex(crypto::ByteView(sig.data() + 2, 16)), true)));
  // Without a stamp value the entry is left out, not written as an empty text.
  EXPECT_EQ(at(*json, {"bkid"}), Value());

  // A file swapped in by a rename would have another inode number, which shows a replacement even
  // when the content is equal.
  struct stat before {};
  stat(file.c_str(), &before);
  envelope_->makeEnvelopeData();
  struct stat same {};
  stat(file.c_str(), &same);
  EXPECT_EQ(same.st_ino, before.st_ino);  // equal content: left alone

  // A new stamp value changes the content, so this time the file has to be written again.
  log_.bkid = "B-42";
  envelope_->makeEnvelopeData();
  json = parser.objectWithString(readFile(file));
  EXPECT_EQ(at(*json, {"bkid"}), Value("B-42"));

  // Started again with another key: the identity file follows it; the builder's address stays.
  log_.key = "another-key";
  envelope_->makeEnvelopeData();
  json = parser.objectWithString(readFile(file));
  EXPECT_EQ(at(*json, {"appkey"}), Value("another-key"));
  EXPECT_EQ(*envelope_->enveloper().address(), "5b8af8d0d0261877675831de");
}

TEST_F(EnvelopeTest, EnvelopesOfOneMillisecondAreAllWrittenAndNoneReplaced) {
  const Bytes a{1, 2, 3}, b{4, 5}, c{6};
  // The same millisecond is used three times on purpose. The first file gets the plain name and
  // each later one the next free number before the suffix.
  auto pa = BeaconUtility::saveEnvelope(a, 1700000000123);
  auto pb = BeaconUtility::saveEnvelope(b, 1700000000123);
  auto pc = BeaconUtility::saveEnvelope(c, 1700000000123);
  ASSERT_TRUE(pa && pb && pc);
  EXPECT_EQ(pa->filename(), "1700000000123_envelope.log");
  EXPECT_EQ(pb->filename(), "1700000000123.1_envelope.log");
  EXPECT_EQ(pc->filename(), "1700000000123.2_envelope.log");
  EXPECT_EQ(readFile(*pa), "\x01\x02\x03");
  EXPECT_EQ(readFile(*pb), "\x04\x05");
  EXPECT_FALSE(BeaconUtility::saveDataInPath(c, *pa));  // an existing file is never replaced
  EXPECT_EQ(readFile(*pa), "\x01\x02\x03");

  // A folder that cannot be written: reported as not written.
  fs::permissions(pa->parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  // A user with full rights, such as root, can write in spite of the permissions, so the check
  // runs only where the folder really refuses.
  if (::access(pa->parent_path().c_str(), W_OK) != 0) {
    EXPECT_FALSE(BeaconUtility::saveEnvelope(a, 1700000000999));
  }
  // Files can't be removed from a folder without write permission, so it is given back before the
  // fixture ends.
  fs::permissions(pa->parent_path(), fs::perms::owner_all);
}

TEST_F(EnvelopeTest, ListingShowsVisibleEnvelopeFilesOldestFirst) {
  const fs::path dir = BeaconUtility::beaconDirectory();
  // Three names belong in the list, and are created out of order; the hidden file, the other log
  // and the identity file must be passed over.
  for (const char* name : {"1700000000200_envelope.log", "1700000000100.1_envelope.log", "1700000000100_envelope.log",
                           ".hidden_envelope.log", "other.log", "exchangeIdentity.json"})
    std::ofstream(dir / name) << "x";
  auto files = BeaconUtility::envelopeFiles();
  // Sorts in place, by time and then by number. Comparing the names as text would put
  // "1700000000100.1_" before "1700000000100_", because a dot sorts before an underscore.
  BeaconUtility::sortFileWithCreatedTime(files);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(fs::path(f).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"1700000000100_envelope.log", "1700000000100.1_envelope.log",
                                             "1700000000200_envelope.log"}));
}

}  // namespace
}  // namespace brimvale::analytics
