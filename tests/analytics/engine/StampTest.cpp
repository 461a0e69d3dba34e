// The service's stamp, the settings it steers, experiments and the identifier ledger.
#include <thread>

#include "BeaconTestSupport.h"
#include "crypto/Crypto.h"

namespace brimvale::analytics::testing {
namespace {

using foundation::Dictionary;
using foundation::Value;

std::shared_ptr<BKTStampValue> entry(std::optional<std::string> value, I64 ts = 1, std::string guid = "g") {
  auto v = std::make_shared<BKTStampValue>();
  v->setValue(std::move(value));
  v->setTs(ts);
  v->setGuid(guid);
  return v;
}

std::shared_ptr<BKTStamp> stampOf(std::vector<std::pair<std::string, std::shared_ptr<BKTStampValue>>> entries,
                                  I32 version = 1) {
  auto s = std::make_shared<BKTStamp>();
  s->setProperty(makeMap<BKTStampValue>());
  for (auto& [k, v] : entries) (*s->property())[k] = v;
  s->setVersion(version);
  s->setChecksum(BeaconThrift::generateStampChecksum(*s));
  return s;
}

std::string reply(I32 code, std::shared_ptr<BKTStamp> stamp) {
  BKTResponse r;
  r.setResp_code(code);
  if (stamp) r.setStamp(stamp);
  return serialize(r);
}

class StampTest : public BeaconTest {};

TEST_F(StampTest, ChecksumSortsNamesWithoutRegardToCase) {
  BKTStamp s;
  s.setProperty(makeMap<BKTStampValue>());
  (*s.property())["b"] = entry("1", 5, "g");
  (*s.property())["A"] = entry(std::nullopt, 7, "h");
  s.setVersion(3);
  EXPECT_EQ(BeaconThrift::generateStampChecksum(s), crypto::md5Hex("A7hb15g3"));
  s.setChecksum(BeaconThrift::generateStampChecksum(s));
  EXPECT_TRUE(BeaconThrift::validateStampChecksum(&s));
  s.setVersion(4);
  EXPECT_FALSE(BeaconThrift::validateStampChecksum(&s));
  EXPECT_FALSE(BeaconThrift::validateStampChecksum(nullptr));
}

TEST_F(StampTest, RepliesMergeIntoTheKeptStamp) {
  auto& c = launch();
  auto& thrift = c.thrift();
  EXPECT_TRUE(thrift.verifyResponseData(reply(1, stampOf({{"report_interval", entry("600")}, {"latent", entry("30")}}))));
  EXPECT_EQ(thrift.stampPropertyValueWithKey("latent"), "30");
  EXPECT_DOUBLE_EQ(c.app.logSendInterval(), 600);

  // Brake 2 sets the level and keeps the other settings.
  EXPECT_TRUE(thrift.verifyResponseData(reply(1, stampOf({{"brake", entry("2")}}))));
  EXPECT_EQ(c.job.brake(), 2u);
  EXPECT_EQ(defaults->string("bkBrake"), "2");
  EXPECT_EQ(thrift.stampPropertyValueWithKey("latent"), "30");

  // An entry without a value removes the setting; the kept stamp still validates.
  EXPECT_TRUE(thrift.verifyResponseData(reply(1, stampOf({{"latent", entry(std::nullopt)}, {"brake", entry("7")}}))));
  EXPECT_FALSE(thrift.stampPropertyValueWithKey("latent"));
  EXPECT_EQ(c.job.brake(), 0u);
  EXPECT_EQ(defaults->string("bkBrake"), "0");
  BKTStamp kept;
  auto bytes = *defaults->data("bkStamp");
  deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kept);
  EXPECT_TRUE(BeaconThrift::validateStampChecksum(&kept));

  // A forged checksum or another response code changes nothing.
  auto forged = stampOf({{"latent", entry("99")}});
  forged->setChecksum(std::string(32, '0'));
  EXPECT_TRUE(thrift.verifyResponseData(reply(1, forged)));
  EXPECT_FALSE(thrift.stampPropertyValueWithKey("latent"));
  EXPECT_FALSE(thrift.verifyResponseData(reply(2, stampOf({{"latent", entry("99")}}))));
  EXPECT_FALSE(thrift.stampPropertyValueWithKey("latent"));
  EXPECT_FALSE(thrift.verifyResponseData("\x08\x00"));  // cut short: read what there is

  // The next report carries the kept stamp.
  EXPECT_TRUE(c.job.generateEnvelopeFile());
  auto sent = store->lastEntry();
  ASSERT_TRUE(sent.stamp());
  EXPECT_EQ(sent.stamp()->property()->count("report_interval"), 1u);
}

TEST_F(StampTest, ReportPolicyAndInterval) {
  auto& c = launch();
  const struct {
    const char* key;
    Value value;
    std::uint32_t policy;
  } cases[] = {{"bkcReportPolicy", Value(std::int64_t{2}), 1},
               {"bkcReportPolicy", Value(std::int64_t{6}), 6},
               {"bkcReportPolicy", Value(std::int64_t{0}), 1},
               {"report_policy", Value(std::int64_t{8}), 8},
               {"bkExperimentRPT", Value(std::int64_t{6}), 6}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    defaults->set(k.key, k.value);
    EXPECT_EQ(c.app.reportPolicy(), k.policy);
  }
  c.thrift().updateStamp(*stampOf({{"report_policy", entry("1")}}));
  EXPECT_EQ(c.app.reportPolicy(), 6u);  // the experiment comes first
  defaults->remove("bkExperimentRPT");
  EXPECT_EQ(c.app.reportPolicy(), 1u);  // then the stamp

  EXPECT_DOUBLE_EQ(c.app.minReportInterval(), 90);
  defaults->set("bkcReportInterval", Value(100000.0));
  EXPECT_DOUBLE_EQ(c.app.minReportInterval(), 90);  // out of range
  defaults->set("bkcReportInterval", Value(300.0));
  EXPECT_DOUBLE_EQ(c.app.minReportInterval(), 300);
  defaults->set("beacon_report_interval", Value(std::int64_t{120}));
  EXPECT_DOUBLE_EQ(c.app.minReportInterval(), 120);

  // The caller's interval: 89 s is refused; 100,000 s is stored but out of range.
  defaults->remove("beacon_report_interval");
  defaults->remove("bkcReportInterval");
  c.app.updateLogSendInterval(89);
  EXPECT_TRUE(consoleHas("ERROR: can't less 90s for log send interval."));
  EXPECT_FALSE(defaults->object("bkcReportInterval"));
  c.app.updateLogSendInterval(100000);
  EXPECT_DOUBLE_EQ(defaults->doubleValue("bkcReportInterval"), 100000);
  EXPECT_DOUBLE_EQ(c.app.logSendInterval(), 90);
  c.app.updateLogSendInterval(600);
  EXPECT_DOUBLE_EQ(c.app.logSendInterval(), 600);
}

TEST_F(StampTest, ExperimentGroupsFromTheSignature) {
  store->sig.assign(32, 0);
  store->sig[6] = 0x90;  // p(6) = 0x90000 / 2^20 = 0.5625: group 2
  store->sig[12] = 0x10;
  auto& c = launch();
  auto& thrift = c.thrift();
  EXPECT_NEAR(thrift.calcProbWithSigIndex(6), 0.5625, 1e-6);
  thrift.configureExperimentWithString("SIG7|0.5,0.5|SIG13|1.0|RPT|1,8");
  EXPECT_EQ(defaults->dictionary("bkExperimentGroupInfo"), (Dictionary{{"RPT", Value(std::int64_t{2})}}));
  EXPECT_EQ(defaults->integer("bkExperimentRPT"), 8);
  EXPECT_EQ(c.app.reportPolicy(), 8u);

  store->sig[6] = 0x10;  // p = 0.0625: group 1
  thrift.configureExperimentWithString("SIG7|0.5,0.5|SIG13|1.0|RPT|1,8");
  EXPECT_EQ(defaults->integer("bkExperimentRPT"), 1);

  thrift.configureExperimentWithString("SIG7|0.5,0.5|SIG13|1.0|RPT");
  EXPECT_EQ(defaults->integer("bkExperimentRPT"), 1);  // five fields: nothing changes

  thrift.configureExperimentWithString("FIXED|2|SIG13|0|RPT|1,8");
  EXPECT_FALSE(defaults->object("bkExperimentRPT"));
  EXPECT_EQ(defaults->dictionary("bkExperimentGroupInfo"), Dictionary{});

  // Through a reply: "client_test" configures, its removal clears.
  EXPECT_TRUE(thrift.verifyResponseData(reply(1, stampOf({{"client_test", entry("FIXED|1|SIG13|1.0|RPT|6,8")}}))));
  EXPECT_EQ(defaults->integer("bkExperimentRPT"), 6);
  EXPECT_TRUE(thrift.verifyResponseData(reply(1, stampOf({{"client_test", entry(std::nullopt)}}))));
  EXPECT_FALSE(defaults->object("bkExperimentRPT"));
  EXPECT_FALSE(defaults->object("bkExperimentGroupInfo"));
}

TEST_F(StampTest, IdentifierLedgerTracksChangesUntilAReplyTakesThem) {
  auto& c = launch();
  auto ledger = c.thrift().idLedger();
  EXPECT_EQ(ledger->journals()->size(), 3u);  // first run: one entry per identifier
  c.thrift().saveIdLedger();
  EXPECT_TRUE(ledger->journals()->empty());

  // Same identifiers on the next run: nothing to report.
  launch();
  EXPECT_TRUE(client->thrift().idLedger()->journals()->empty());

  // A new device identifier: one change with both values, kept until a reply takes it.
  BeaconEnvironment env = environment();
  auto baseFacts = env.facts;
  env.facts = [baseFacts] {
    auto f = baseFacts();
    f.deviceId = "ffff";
    return f;
  };
  client.reset();
  client = std::make_unique<BeaconClient>(env);
  auto changed = client->thrift().idLedger();
  ASSERT_EQ(changed->journals()->size(), 1u);
  const auto& change = *changed->journals()->at(0);
  EXPECT_EQ(change.domain(), "oid");
  EXPECT_EQ(change.old_id(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(change.new_id(), "ffff");
  EXPECT_EQ(changed->snapshots()->at("oid")->version(), 2);
  EXPECT_TRUE(client->thrift().verifyResponseData(reply(1, nullptr)));
  client->thrift().saveIdLedger();
  EXPECT_TRUE(changed->journals()->empty());

  // After 19 recorded changes of one kind, further changes are not tracked.
  defaults->set("bkoidVersionNum", Value(std::int64_t{20}));
  env.facts = [baseFacts] {
    auto f = baseFacts();
    f.deviceId = "eeee";
    return f;
  };
  client.reset();
  client = std::make_unique<BeaconClient>(env);
  EXPECT_TRUE(client->thrift().idLedger()->journals()->empty());
}

}  // namespace
}  // namespace brimvale::analytics::testing

namespace brimvale::analytics::testing {
namespace {

// Replies are read on the upload thread while the main thread builds reports: the kept stamp,
// the ledger and the running flag are shared (run under ThreadSanitizer in CI).
TEST_F(StampTest, RepliesOnTheUploadThreadWhileReportsAreBuilt) {
  store->sig.assign(32, 9);
  auto& c = launch();
  c.thrift();  // made on this thread, as the first report does
  std::thread upload([&] {
    for (int i = 0; i < 200; ++i) {
      c.job.setJobRunning(true);
      std::string latent = std::to_string(i % 50);
      EXPECT_TRUE(c.thrift().verifyResponseData(
          reply(1, stampOf({{"latent", entry(latent)}, {"brake", entry(i % 2 ? "1" : "0")}}, i))));
      c.thrift().saveIdLedger();
      c.job.setJobRunning(false);
    }
  });
  for (int i = 0; i < 200; ++i) {
    c.internal.events.push_back(std::make_shared<BKANEvent>(clock));
    auto bytes = c.thrift().toData();
    ASSERT_TRUE(bytes);
    BKTUsageLogEntry entry;
    deserialize(*bytes, entry);
    if (entry.stamp()) {
      EXPECT_TRUE(BeaconThrift::validateStampChecksum(entry.stamp().get()));
    }
    c.internal.removeCacheData();
  }
  upload.join();
  EXPECT_EQ(c.thrift().stampPropertyValueWithKey("latent"), "49");
  EXPECT_EQ(c.job.brake(), 1u);
  EXPECT_FALSE(c.job.jobRunning());
}

}  // namespace
}  // namespace brimvale::analytics::testing
