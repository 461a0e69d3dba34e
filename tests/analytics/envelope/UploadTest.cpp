/*
 * Checks how saved envelopes are sent, against a small HTTP server on the loopback interface or a
 * port where nobody listens. A worker takes paths from a list it shares with the test, claims each
 * file, posts it, and deletes it once a well-formed reply has come back; a counting delegate
 * records what the worker reports. Other tests cover the names and locks that keep two senders
 * apart, and the rule for which addresses may be used at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "analytics/envelope/BKANWorker.h"
#include "analytics/envelope/BeaconSettings.h"
#include "analytics/envelope/BeaconUtility.h"
#include "analytics/model/BKTModel.h"
#include "analytics/model/BKTSerialization.h"
#include "analytics/tools/FileLayers.h"
#include "analytics/tools/Hex.h"
#include "analytics/tools/OffMain.h"
#include "support/Environment.h"
#include "support/LoopbackHttpServer.h"
#include "support/Ports.h"

namespace brimvale::analytics {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::LoopbackHttpServer;
using testing::offMain;
using Reply = LoopbackHttpServer::Reply;

// A reply with nothing but a code, and no stamp. The worker counts code 1 as a success and code 0
// as a failure.
std::string responseBytes(int code) {
  BKTResponse r;
  r.setResp_code(code);
  return serialize(r);
}

// Records the worker's calls. The running flag starts as true, so a test that finds it false knows
// that the worker cleared it.
struct Counting : BKANWorkerDelegate {
  int successes = 0, failures = 0, ledgerSaves = 0, posts = 0;
  bool running = true;
  bool brakeSet = false;
  // The conditional picks one of the two counters itself, not a copy, so the increment lands in
  // the member.
  void incrementRequest(bool ok, std::int32_t) override { ++(ok ? successes : failures); }
  void saveIdLedger() override { ++ledgerSaves; }
  void setLastPostDate() override { ++posts; }
  void setJobRunning(bool r) override { running = r; }
  bool brake() override { return brakeSet; }
  std::string appid() override { return "5b8af8d0d0261877675831de"; }
};

class UploadTest : public ::testing::Test {
protected:
  // Saves small envelopes one millisecond apart, so each gets a plain name of its own and the list
  // runs from oldest to newest. The list is shared: the worker removes entries from it, and the
  // test sees that.
  std::shared_ptr<std::vector<std::string>> pending(int count) {
    auto list = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < count; ++i) {
      auto path = BeaconUtility::saveEnvelope({static_cast<std::uint8_t>(i), 0xEE}, 1700000000000 + i);
      list->push_back(path->string());
    }
    return list;
  }
  // Passes each base address through the real settings rule, so a refused address ends up as no
  // endpoint. The short time-outs keep the failing cases quick.
  static BKANWorker::Endpoints to(std::optional<std::string> primary, std::optional<std::string> fallback = std::nullopt) {
    BKANWorker::Endpoints e;
    e.primary = primary ? settings::uploadURLFor(*primary) : std::nullopt;
    e.fallback = fallback ? settings::uploadURLFor(*fallback) : std::nullopt;
    e.timeout = std::chrono::milliseconds(500);
    e.connectTimeout = std::chrono::milliseconds(500);
    return e;
  }
  brimvale::testing::ScopedXdgHome home_;
  Counting delegate_;
};

TEST_F(UploadTest, OnlyAnExactThriftReplyWithStatus200TakesTheFile) {
  struct Case {
    const char* name;
    Reply reply;
    bool taken;
    int successes, failures;
  };
  // What counts is whether a proper reply arrived, not whether the service liked the report: a
  // reply with code 0 is a failed request, yet its file is deleted and not sent again. The content
  // type must match exactly, so even a parameter after it keeps the file. The late reply comes
  // after 1500 ms, against a limit of 500 ms.
  const std::vector<Case> cases = {
      {"accepted", {200, "application/thrift", responseBytes(1)}, true, 1, 0},
      {"refused by the service: still taken", {200, "application/thrift", responseBytes(0)}, true, 0, 1},
      {"status 500", {500, "application/thrift", responseBytes(1)}, false, 0, 1},
      {"content type with a parameter", {200, "application/thrift; charset=x", responseBytes(1)}, false, 0, 1},
      {"other content type", {200, "text/html", responseBytes(1)}, false, 0, 1},
      {"no content type", {200, "", responseBytes(1)}, false, 0, 1},
      {"empty body", {200, "application/thrift", ""}, false, 0, 1},
      {"reply over the size limit", {200, "application/thrift", std::string(BKANWorker::kMaxReplyBytes + 1, 'x')}, false, 0, 1},
      {"no reply within the time-out", {200, "application/thrift", responseBytes(1), std::chrono::milliseconds(1500)}, false, 0, 1},
  };
  for (const auto& c : cases) {
    // The counters start again from zero, so the expected numbers are those of one case.
    delegate_ = Counting{};
    LoopbackHttpServer server(c.reply);
    auto files = pending(1);
    const std::string file = files->front();
    BKANWorker worker(files, delegate_, to(server.baseURL()));
    EXPECT_EQ(offMain([&] { return worker.postDataWithFile(file); }), c.taken) << c.name;
    EXPECT_EQ(fs::exists(file), !c.taken) << c.name;
    EXPECT_EQ(files->empty(), c.taken) << c.name;
    EXPECT_EQ(delegate_.successes, c.successes) << c.name;
    EXPECT_EQ(delegate_.failures, c.failures) << c.name;
    // The identifier ledger is saved for accepted reports only; a refused one takes the file but
    // leaves the ledger as it was.
    EXPECT_EQ(delegate_.ledgerSaves, c.successes) << c.name;
    // The post date is set for the attempt, whatever its outcome.
    EXPECT_EQ(delegate_.posts, 1) << c.name;
    // A case that keeps its file would otherwise occupy the name, and the next case's envelope
    // would be numbered instead.
    BeaconUtility::removeFile(file);
  }
}

TEST_F(UploadTest, RequestCarriesTheEnvelopeAndTheHeaders) {
  LoopbackHttpServer server({200, "application/thrift", responseBytes(1)});
  auto files = pending(1);
  std::ifstream in(files->front(), std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The base ends in a slash here, and the path below must still have only one.
  BKANWorker worker(files, delegate_, to(server.baseURL() + "/"));
  offMain([&] { worker.main(); });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/usage_upload");
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.headers.at("payload-kind"), "envelope");
  // The request names its content "envelope", while the reply has to be "application/thrift".
  EXPECT_EQ(r.headers.at("content-type"), "envelope");
  // Thirteen digits starting with 1: a time in milliseconds.
  EXPECT_TRUE(testing::hasShape(r.headers.at("x-beacon-utc"), "1" + testing::repeat('d', 12))) << r.headers.at("x-beacon-utc");
  // "type/version name/version model/os-version md5-of-key"
  const std::string sdk = r.headers.at("x-beacon-sdk");
  EXPECT_EQ(sdk.rfind("iOS/2.1.0.0 ", 0), 0u) << sdk;
  // Three spaces separate the four parts, and three slashes split the first three of them. A space
  // or slash inside a name would upset both counts.
  EXPECT_EQ(std::count(sdk.begin(), sdk.end(), ' '), 3) << sdk;
  EXPECT_EQ(std::count(sdk.begin(), sdk.end(), '/'), 3) << sdk;
  // The size is tested first because substr() would throw if the text were shorter than 32
  // characters.
  EXPECT_TRUE(sdk.size() > 32 && testing::hasShape(sdk.substr(sdk.size() - 32), testing::repeat('H', 32))) << sdk;
  EXPECT_NE(r.headers.at("x-beacon-sdk").find("8246D06C51097E46F47EE803870C2E6E"), std::string::npos)
      << "the MD5 of the application key";
  EXPECT_FALSE(delegate_.running);
}

TEST_F(UploadTest, FallbackIsTriedAfterThePrimaryFails) {
  LoopbackHttpServer fallback({200, "application/thrift", responseBytes(1)});
  // Nobody listens on this port, so the connection is refused at once and no time-out has to pass.
  const std::string refused = "http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort());
  auto files = pending(1);
  const std::string file = files->front();
  BKANWorker worker(files, delegate_, to(refused, fallback.baseURL()));
  offMain([&] { worker.main(); });
  EXPECT_FALSE(fs::exists(file));
  // Each endpoint tried counts as a request of its own: one failure for the primary and one
  // success for the fallback, for a single file.
  EXPECT_EQ(delegate_.failures, 1);
  EXPECT_EQ(delegate_.successes, 1);
  EXPECT_EQ(fallback.requests().size(), 1u);

  // Both refusing: the file stays, two failed requests.
  delegate_ = Counting{};
  // The first file has been deleted, so this one can take the same name.
  auto kept = pending(1);
  BKANWorker both(kept, delegate_, to(refused, refused));
  offMain([&] { both.main(); });
  EXPECT_TRUE(fs::exists(kept->front()));
  EXPECT_EQ(delegate_.failures, 2);
  EXPECT_FALSE(delegate_.running);
}

TEST_F(UploadTest, RunStopsAtTheFirstFailureAndBrakeDropsTheRest) {
  // The server takes one request and then is gone: the second file fails.
  auto files = pending(3);
  // A copy of the paths, because the worker shortens the shared list while the test still has to
  // look at every file.
  const auto all = *files;
  {
    // The server lives only inside this block, just long enough for the first file to be taken.
    LoopbackHttpServer server({200, "application/thrift", responseBytes(1)});
    BKANWorker first(files, delegate_, to(server.baseURL()));
    EXPECT_TRUE(offMain([&] { return first.postDataWithFile(files->front()); }));
  }
  BKANWorker worker(files, delegate_, to("http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort())));
  offMain([&] { worker.main(); });
  EXPECT_FALSE(fs::exists(all[0]));
  EXPECT_TRUE(fs::exists(all[1]));
  EXPECT_TRUE(fs::exists(all[2]));
  // The failed file keeps its place at the head of the list, so a later run begins with it.
  EXPECT_EQ(*files, (std::vector<std::string>{all[1], all[2]}));
  EXPECT_FALSE(delegate_.running);

  // With the brake set, the remaining files are deleted and dropped from the list even though
  // nobody listens at the address: they go without having been delivered.
  delegate_.brakeSet = true;
  BKANWorker braking(files, delegate_, to("http://127.0.0.1:" + std::to_string(brimvale::testing::closedLoopbackPort())));
  offMain([&] { braking.main(); });
  EXPECT_FALSE(fs::exists(all[1]));
  EXPECT_FALSE(fs::exists(all[2]));
  EXPECT_TRUE(files->empty());
}

// An envelope another running copy has claimed is left to it: not posted, not deleted. Claiming
// one that is already gone fails.
TEST_F(UploadTest, AnEnvelopeAnotherSenderClaimedIsLeftToIt) {
  LoopbackHttpServer server({200, "application/thrift", responseBytes(1)});
  auto files = pending(2);
  const auto all = *files;
  // Stands for the other sender: as long as this lock is held, the worker's own claim on the file
  // fails.
  FileLock held;
  ASSERT_TRUE(BeaconUtility::claimEnvelope(all[0], held));
  ASSERT_TRUE(held.held());
  BKANWorker worker(files, delegate_, to(server.baseURL()));
  offMain([&] { worker.main(); });
  // Released before the last part, so the claim down there fails because the file is gone and not
  // because of this lock.
  held.release();
  EXPECT_TRUE(fs::exists(all[0])) << "the other sender's";
  EXPECT_FALSE(fs::exists(all[1]));
  EXPECT_EQ(server.requests().size(), 1u);
  // The claimed envelope leaves the worker's list as well, although its file stays on disk.
  EXPECT_TRUE(files->empty());

  FileLock gone;
  BeaconUtility::removeFile(all[0]);
  EXPECT_FALSE(BeaconUtility::claimEnvelope(all[0], gone));
  EXPECT_FALSE(gone.held());
}

// A held envelope gets its listed name in one step, never over another; one whose release was cut
// short between a link and an unlink (listed already) is not sent until it has lost its held name.
TEST_F(UploadTest, ReleasingAHeldEnvelopeListsItOnce) {
  // Sorted as text, because the order of envelopeFiles() is not what this test is about. A dot
  // sorts before an underscore, so "1700000000001.1_" comes ahead of "1700000000001_".
  auto listed = [] {
    std::vector<std::string> names;
    for (const auto& f : BeaconUtility::envelopeFiles()) names.push_back(fs::path(f).filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto taken = BeaconUtility::saveEnvelope({1, 2, 3}, 1700000000000);
  // A third argument saves the envelope under a held name: the listed name followed by
  // ".holder.held". Such a name does not show up in the listing.
  auto held = BeaconUtility::saveEnvelope({4, 5, 6}, 1700000000001, "holder");
  ASSERT_TRUE(taken && held);
  // Another process took the held envelope's name meanwhile.
  const fs::path heldName = BeaconUtility::beaconDirectory() / "1700000000001_envelope.log";
  ASSERT_EQ(held->filename().string(), heldName.filename().string() + ".holder.held");
  { std::ofstream(heldName) << "other"; }
  // The plain name is occupied, so the release moves on to the next number, and the other
  // process's file is left as it is.
  EXPECT_TRUE(BeaconUtility::releaseEnvelope(*held));
  EXPECT_FALSE(fs::exists(*held));
  EXPECT_EQ(listed(), (std::vector<std::string>{"1700000000000_envelope.log", "1700000000001.1_envelope.log",
                                                "1700000000001_envelope.log"}));

  auto cut = BeaconUtility::saveEnvelope({7, 8, 9}, 1700000000002, "holder");
  ASSERT_TRUE(cut);
  const fs::path cutListed = BeaconUtility::beaconDirectory() / "1700000000002_envelope.log";
  // Rebuilds by hand the state after a release was cut short: one file under two names, listed and
  // held.
  fs::create_hard_link(*cut, cutListed);
  FileLock claim;
  EXPECT_FALSE(BeaconUtility::claimEnvelope(cutListed, claim)) << "not sent while its held name is there";
  EXPECT_TRUE(BeaconUtility::releaseEnvelope(*cut));
  ASSERT_TRUE(BeaconUtility::claimEnvelope(cutListed, claim)) << "sent once the release is finished";
  claim.release();
  EXPECT_FALSE(fs::exists(*cut));
  // Three from before and one new. Finishing the release must recognise the name that is already
  // there, or the same envelope would be listed a second time under a number.
  EXPECT_EQ(listed().size(), 4u) << "listed once";
  EXPECT_TRUE(BeaconUtility::releaseEnvelope(*cut)) << "a missing held file counts as released";
}

// A file system without an exclusive rename: the release links the listed name, then unlinks the
// held one. While that unlink fails the release is not done (the envelope is not sent either);
// the next release finishes it.
TEST_F(UploadTest, AReleaseWhoseUnlinkFailedIsNotDone) {
  // Stands in for the file system calls, which return an error code directly instead of setting
  // errno. The exclusive rename always fails, which forces the way through link and unlink; only
  // the first unlink fails, and later ones reach the real call.
  struct NoExclusiveRename : FileLayer {
    int failUnlinks = 1;
    int renameNoReplace(const char*, const char*) override { return EINVAL; }
    int unlink(const char* path) override { return failUnlinks-- > 0 ? EIO : FileLayer::unlink(path); }
  } layer;
  // Declared after the layer, so it is destroyed first and never outlives the object it refers to.
  testing::UsingFileLayer using_(layer);
  auto held = BeaconUtility::saveEnvelope({1, 2, 3}, 1700000000003, "holder");
  ASSERT_TRUE(held);
  const fs::path listed = BeaconUtility::beaconDirectory() / "1700000000003_envelope.log";
  // The link succeeded and the unlink did not, so both names exist and the caller has to try
  // again.
  EXPECT_FALSE(BeaconUtility::releaseEnvelope(*held));
  EXPECT_TRUE(fs::exists(*held)) << "the held name is still there";
  ASSERT_TRUE(fs::exists(listed));
  FileLock claim;
  EXPECT_FALSE(BeaconUtility::claimEnvelope(listed, claim)) << "not sent while its held name is there";
  EXPECT_TRUE(BeaconUtility::releaseEnvelope(*held));
  EXPECT_FALSE(fs::exists(*held));
  // The second release adds no numbered name: it finds its own link in place and only removes the
  // held name.
  EXPECT_EQ(BeaconUtility::envelopeFiles(), std::vector<std::string>{listed.string()});
  EXPECT_TRUE(BeaconUtility::claimEnvelope(listed, claim));
}

TEST_F(UploadTest, WithoutEndpointsNothingIsSentAndFilesStay) {
  auto files = pending(2);
  BKANWorker worker(files, delegate_, to(std::nullopt));
  offMain([&] { worker.main(); });
  EXPECT_EQ(files->size(), 2u);
  for (const auto& f : *files) EXPECT_TRUE(fs::exists(f));
  // No endpoint means no attempt, so the post date stays unset and the files wait for a later run.
  // The running flag is cleared all the same, as it is after every run here.
  EXPECT_EQ(delegate_.posts, 0);
  EXPECT_FALSE(delegate_.running);
}

TEST(UploadSettings, OnlyHttpsOrLoopbackHttpEndpoints) {
  struct Case {
    const char* base;
    std::optional<std::string> expected;
  };
  // Plain HTTP is accepted only for the local machine, which covers the whole loopback block,
  // "localhost" and the IPv6 form; the numeric address just past that block is refused. User names
  // and query parts are refused even with HTTPS. A trailing slash is folded into the path, not
  // doubled.
  const std::vector<Case> cases = {
      {"https://report.example.org", "https://report.example.org/usage_upload"},
      {"https://report.example.org/api/", "https://report.example.org/api/usage_upload"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/usage_upload"},
      {"http://127.9.9.9", "http://127.9.9.9/usage_upload"},
      {"http://localhost:1", "http://localhost:1/usage_upload"},
      {"http://[::1]:9", "http://[::1]:9/usage_upload"},
      {"http://report.example.org", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"https://user:pw@report.example.org", std::nullopt},
      {"https://report.example.org/?a=1", std::nullopt},
      {"report.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::uploadURLFor(c.base), c.expected) << c.base;

  // The variables are set for this scope only. The fallback is plain HTTP to another host, so it
  // gives no address, and the primary is not used in its place. With no key in the environment,
  // the built-in one applies.
  brimvale::testing::ScopedEnv primary("BRIMVALE_REPORT_URL", std::string("http://127.0.0.1:5"));
  brimvale::testing::ScopedEnv fallback("BRIMVALE_REPORT_FALLBACK_URL", std::string("http://example.org"));
  brimvale::testing::ScopedEnv key("BRIMVALE_APP_KEY", std::nullopt);
  EXPECT_EQ(settings::uploadURL(false), "http://127.0.0.1:5/usage_upload");
  EXPECT_EQ(settings::uploadURL(true), std::nullopt);
  EXPECT_EQ(settings::appKey(), "5b8af8d0d0261877675831de");
}

}  // namespace
}  // namespace brimvale::analytics
