#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "ads/model/DVAClickTrackerCollection.h"
#include "ads/model/DVAPinger.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"
#include "support/Files.h"
#include "support/HungLookups.h"
#include "support/LoopbackHttpServer.h"
#include "support/SilentServer.h"

namespace brimvale::ads {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::LoopbackHttpServer;
using brimvale::testing::TempDir;
using foundation::Dictionary;
using foundation::Value;
using Reply = LoopbackHttpServer::Reply;

constexpr const char* kGroup = "/deviri/ads/crash_reporting";

struct PingerFixture : ::testing::Test {
  TempDir dir;
  std::optional<foundation::UserDefaults> defaults{std::in_place, dir.path() / "defaults.plist"};
  LoopbackHttpServer server;
  network::HttpClient client;
  std::shared_ptr<DVAPinger> pinger;

  PingerFixture() {
    server.on("/ok", Reply{200, "text/plain", ""});
    server.on("/fail", Reply{500, "text/plain", ""});
  }
  ~PingerFixture() override {
    if (hungLookups) hungLookups->letGo();  // before the pings that wait on them are waited for
    shutDown();
  }

  std::string url(const std::string& path) const { return server.baseURL() + path; }
  void make() { pinger = DVAPinger::create(*defaults, client); }
  void setFlag(const std::string& name, const std::string& value) { defaults->set("/deviri/ads/" + name, value); }
  // From here on guests' names are looked up by lookups that hang until let go (at the latest as
  // the case ends).
  brimvale::testing::HungLookups& hangGuestLookups() {
    hungLookups = std::make_shared<brimvale::testing::HungLookups>();
    client.setGuestNameLookup([lookups = hungLookups](const std::string& host) { return lookups->lookUp(host); });
    return *hungLookups;
  }
  std::shared_ptr<brimvale::testing::HungLookups> hungLookups;

  // Every ping answered and every store change made.
  void settle() {
    if (!pinger) return;
    EXPECT_TRUE(dispatch::runMainUntil([&] { return pinger->pingsInFlight() == 0; }, 15s));
    pinger->lockQueue().sync([] {});
  }
  void shutDown() {
    if (pinger) {
      if (auto scheduler = pinger->scheduler()) scheduler->stop();
      settle();
    }
    pinger.reset();
  }
  // A new process: a new pinger over the store read back from its file.
  void relaunch() {
    shutDown();
    defaults.reset();
    defaults.emplace(dir.path() / "defaults.plist");
    make();
  }
  void pass() {
    pinger->pingRetryURLs();
    settle();
  }
  Dictionary group() {
    pinger->lockQueue().sync([] {});
    return defaults->dictionary(kGroup).value_or(Dictionary{});
  }
  std::optional<std::int64_t> countOf(const std::string& retryURL) {
    auto g = group();
    auto it = g.find(retryURL);
    if (it == g.end()) return std::nullopt;
    return *it->second.get<Dictionary>()->at(kDVAPingerRetryCountKey).get<std::int64_t>();
  }
  std::size_t hits(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(PingerFixture, OnePingSucceedsOnlyFor2xx) {
  server.on("/empty", Reply{204, std::nullopt, ""});
  server.on("/moved", Reply{302, std::nullopt, "", 0ms, {{"Location", "/ok"}}});
  make();
  struct Case {
    std::string target;
    bool success;
    std::size_t requests;  // that reach the server
  };
  const Case cases[] = {
      {url("/ok"), true, 1},
      {url("/empty"), true, 1},
      {url("/moved"), true, 2},
      {url("/missing"), false, 1},
      {url("/fail"), false, 1},
      {"", false, 0},
      {"not a url", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = server.requests().size();
    std::optional<bool> result;
    pinger->pingURLStringQueueCompletionBlock(c.target, &dispatch::main(), [&](bool ok) { result = ok; });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 15s));
    EXPECT_EQ(*result, c.success);
    EXPECT_EQ(server.requests().size() - before, c.requests);
  }
  // Without a queue nothing is reported, but the ping is sent.
  pinger->pingURLStringQueueCompletionBlock(url("/ok"), nullptr, [](bool) { ADD_FAILURE(); });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return hits("/ok") == 3; }, 15s));
  settle();
}

TEST_F(PingerFixture, RetryURLLeavesTheStoreOnlyWhenThePingSucceeds) {
  make();
  pinger->pingWithRetryGroupKeyURLRetryURLString(kGroup, url("/ok"), url("/retry-a"));
  pinger->pingWithRetryGroupKeyURLRetryURLString(kGroup, url("/fail"), url("/retry-b"));
  pinger->pingWithRetryGroupKeyURLRetryURLString("", url("/fail"), url("/retry-c"));  // incomplete
  settle();
  EXPECT_FALSE(countOf(url("/retry-a")));
  EXPECT_EQ(countOf(url("/retry-b")), 3);
  EXPECT_FALSE(countOf(url("/retry-c")));
  EXPECT_EQ(defaults->array(kDVAPingerRetryGroupKeysKey), foundation::Array{Value(kGroup)});
}

TEST_F(PingerFixture, GroupsAreBoundedAndKeepExistingCounts) {
  make();
  EXPECT_EQ(pinger->maximumRetryURLCount(), 10);
  EXPECT_EQ(pinger->URLRetryCount(), 3);
  for (int i = 1; i <= 11; ++i) pinger->storeRetryURLStringRetryGroupKey(url("/r" + std::to_string(i)), kGroup);
  EXPECT_EQ(group().size(), 10u);
  EXPECT_FALSE(countOf(url("/r11")));

  auto g = group();
  g[url("/r1")] = Dictionary{{kDVAPingerRetryCountKey, 1}};
  defaults->set(kGroup, g);
  pinger->removeRetryURLStringRetryGroupKey(url("/r2"), kGroup);
  pinger->storeRetryURLStringRetryGroupKey(url("/r1"), kGroup);  // already there: count stays
  EXPECT_EQ(countOf(url("/r1")), 1);
  EXPECT_EQ(group().size(), 9u);

  // The group size comes from the server; a value that is not a positive count takes 10.
  struct Case {
    const char* stored;
    std::int64_t maximum;
  };
  for (const auto& c : {Case{"5", 5}, Case{"0", 10}, Case{"-3", 10}, Case{"many", 10}}) {
    setFlag("maximum_retry_url_count", c.stored);
    EXPECT_EQ(DVAPinger::create(*defaults, client)->maximumRetryURLCount(), c.maximum) << c.stored;
  }
}

TEST_F(PingerFixture, RetriesSurviveARelaunchAndEndOnSuccess) {
  server.on("/retry", Reply{500, "text/plain", ""});
  make();
  pinger->pingWithRetryGroupKeyURLRetryURLString(kGroup, url("/fail"), url("/retry"));
  settle();
  EXPECT_EQ(hits("/retry"), 0u);

  relaunch();
  EXPECT_EQ(countOf(url("/retry")), 3);
  pass();
  EXPECT_EQ(hits("/retry"), 1u);
  EXPECT_EQ(countOf(url("/retry")), 2);

  server.on("/retry", Reply{200, "text/plain", ""});
  pass();
  EXPECT_EQ(hits("/retry"), 2u);
  EXPECT_FALSE(countOf(url("/retry")));
}

TEST_F(PingerFixture, APassLeavesAURLWithAPingInFlight) {
  server.on("/slow", Reply{200, "text/plain", "", 1000ms});
  make();
  pinger->storeRetryURLStringRetryGroupKey(url("/slow"), kGroup);
  pinger->pingRetryURLs();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return hits("/slow") == 1; }, 15s));
  pinger->pingRetryURLs();  // the first ping is still waiting for its answer
  EXPECT_EQ(countOf(url("/slow")), 2);
  EXPECT_EQ(pinger->pingsInFlight(), 1u);
  settle();
  EXPECT_EQ(hits("/slow"), 1u);
  EXPECT_FALSE(countOf(url("/slow")));  // answered 200
}

TEST_F(PingerFixture, ALastFailedRetryIsDroppedByTheNextPass) {
  setFlag("url_time_to_live", "1");
  make();
  pinger->storeRetryURLStringRetryGroupKey(url("/fail"), kGroup);
  pass();
  EXPECT_EQ(hits("/fail"), 1u);
  EXPECT_EQ(countOf(url("/fail")), 0);
  pass();
  EXPECT_EQ(hits("/fail"), 1u);
  EXPECT_FALSE(countOf(url("/fail")));
}

TEST_F(PingerFixture, APassWritesOnlyTheGroupsItChanged) {
  make();
  // Every report of the group was sent long ago: nothing is left to retry.
  defaults->set(kDVAPingerRetryGroupKeysKey, foundation::Array{kGroup});
  defaults->set(kGroup, Dictionary{});
  ASSERT_TRUE(defaults->synchronize());
  // The store is replaced as a whole when written, so a write gives the file a new inode.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(defaults->file().c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(inode(), before) << "passes that change nothing leave the store alone";

  // A pass that does change the group still writes it.
  defaults->set(kGroup, Dictionary{{url("/ok"), Dictionary{{kDVAPingerRetryCountKey, std::int64_t{0}}}}});
  ASSERT_TRUE(defaults->synchronize());
  const auto stored = inode();
  pass();
  EXPECT_TRUE(group().empty());
  EXPECT_NE(inode(), stored);
  EXPECT_EQ(hits("/ok"), 0u) << "a retry with no tries left is dropped unsent";
}

TEST_F(PingerFixture, StartRunsThePassesOnATimer) {
  setFlag("ping_interval", "0.2");
  setFlag("first_ping_interval", "0.05");
  make();
  pinger->storeRetryURLStringRetryGroupKey(url("/fail"), kGroup);
  pinger->start();
  pinger->start();  // one timer only
  ASSERT_TRUE(dispatch::runMainUntil([&] { return hits("/fail") == 3 && group().empty(); }, 15s));
  EXPECT_DOUBLE_EQ(pinger->scheduler()->interval(), 0.2);
  EXPECT_EQ(pinger->scheduler()->taskCount(), 1u);

  // An interval that is not a positive number would spin: it takes 60 seconds.
  for (const char* stored : {"0", "-1", "soon"}) {
    relaunch();
    setFlag("ping_interval", stored);
    pinger->start();
    EXPECT_DOUBLE_EQ(pinger->scheduler()->interval(), 60.0) << stored;
  }
}

// ---- click tracker collection ----

TEST_F(PingerFixture, CollectionTracksEachURLAndLetsGoWhenDone) {
  server.on("/a", Reply{302, std::nullopt, "", 0ms, {{"Location", "/ok"}}});
  server.on("/b", Reply{404, "text/plain", ""});
  auto collection = DVAClickTrackerCollection::create(client);
  collection->trackURLsCacheEnabled({Value(5), Value("not a url"), Value(url("/a")), Value(url("/b"))}, false);
  collection->trackURL(std::nullopt);
  ASSERT_EQ(collection->trackers().size(), 2u);
  for (const auto& tracker : collection->trackers()) EXPECT_EQ(tracker->tracker()->cachePolicy(), 1);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return collection->trackers().empty(); }, 15s));
  EXPECT_EQ(hits("/a"), 1u);
  EXPECT_EQ(hits("/ok"), 1u);
  EXPECT_EQ(hits("/b"), 1u);
}

// An ad's "httpTrack" and "click" messages start trackers within a bound per ad and for all ads;
// what is over it waits its turn (an ad's waiting ones bounded too) and starts as others end.
// Only what is over an ad's waiting bound is dropped, said once per ad; forgotten ads' waiting
// trackers are never sent.
TEST_F(PingerFixture, TrackersOfAdsWaitTheirTurnWithinBoundsPerAdAndInAll) {
  using C = DVAClickTrackerCollection;
  server.on("/slow", Reply{200, "text/plain", "", 200ms});
  DVALoggingQueue().sync([] {});
  DVAResetBoundLog();
  brimvale::testing::CapturedLog console;
  auto collection = C::create(client);
  const std::uint64_t adA = 1, late = 2, gone = 3;
  const std::size_t kept = C::kMostTrackersPerPage + C::kMostWaitingTrackersPerPage;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < kept + 5; ++i)
    dropped += !collection->trackURLForPage(url("/slow?a=" + std::to_string(i)), adA, "httpTrack");
  EXPECT_EQ(dropped, 5u);
  EXPECT_EQ(collection->openTrackersOfPage(adA), C::kMostTrackersPerPage);
  EXPECT_EQ(collection->waitingTrackersOfPage(adA), C::kMostWaitingTrackersPerPage);
  EXPECT_TRUE(collection->trackURLForPage(std::nullopt, adA, "httpTrack")) << "no URL is no refusal";

  // Other ads fill the bound for all: the next ad's tracker waits, though its own count is 0.
  std::uint64_t ad = 100;
  while (collection->openTrackersOfPages() < C::kMostTrackersForPages) {
    ASSERT_TRUE(collection->trackURLForPage(url("/slow?p=" + std::to_string(ad)), ad, "click"));
    ++ad;
  }
  EXPECT_TRUE(collection->trackURLForPage(url("/slow?late"), late, "click"));
  EXPECT_EQ(collection->openTrackersOfPage(late), 0u);
  EXPECT_EQ(collection->waitingTrackersOfPage(late), 1u);
  // An ad that goes takes its waiting trackers with it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(collection->trackURLForPage(url("/slow?gone"), gone, "click"));
  collection->forgetWaitingTrackersOfPage(gone);
  EXPECT_EQ(collection->waitingTrackersOfPage(gone), 0u);

  std::size_t mostOfA = 0, mostInAll = 0;
  ASSERT_TRUE(dispatch::runMainUntil(
      [&] {
        mostOfA = std::max(mostOfA, collection->openTrackersOfPage(adA));
        mostInAll = std::max(mostInAll, collection->openTrackersOfPages());
        return collection->trackers().empty();
      },
      30s));
  EXPECT_LE(mostOfA, C::kMostTrackersPerPage);
  EXPECT_LE(mostInAll, C::kMostTrackersForPages);
  std::set<std::string> ofA;
  std::size_t others = 0, lateOnes = 0, goneOnes = 0;
  for (const auto& r : server.requests()) {
    if (r.path.starts_with("/slow?a=")) ofA.insert(r.path);
    others += r.path.starts_with("/slow?p=");
    lateOnes += r.path == "/slow?late";
    goneOnes += r.path == "/slow?gone";
  }
  EXPECT_EQ(ofA.size(), kept) << "every tracker within the bounds was sent, once";
  EXPECT_FALSE(ofA.contains("/slow?a=" + std::to_string(kept))) << "the first one over it was not";
  EXPECT_EQ(others, ad - 100);
  EXPECT_EQ(lateOnes, 1u);
  EXPECT_EQ(goneOnes, 0u);

  DVALoggingQueue().sync([] {});
  std::vector<std::string> lines;
  for (const auto& line : console.lines())
    if (line.find("Dropped a tracking request") != std::string::npos) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<Deviri> Dropped a tracking request of a \"httpTrack\" message: its ad has 32 waiting for "
                       "their turn already; further ones are dropped until one starts."}))
      << "once per ad";
}

// ---- hosts an ad host chose ----

using brimvale::testing::HungLookups;

// The trackers of an ad response or a native ad, and a guest's pings (mediation, reports the
// response asked for), go to hosts an ad host chose: their names are looked up off the network
// thread, and they hold only the guest share of the connections. So the app's own requests to its
// services (an ad request, a usage upload) finish near their usual time (held, they would wait as
// long as the trackers: the bound leaves a loaded machine seconds) while the trackers' names never
// resolve, and while more trackers than the client has connections wait on a server that never
// answers.
TEST_F(PingerFixture, HostsAnAdHostChoseNeverHoldTheAppsOwnRequests) {
  server.on("/ad", Reply{200, "text/plain", "an ad"});
  server.on("/usage_upload", Reply{200, "text/plain", ""});
  brimvale::testing::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  auto& lookups = hangGuestLookups();
  make();
  auto collection = DVAClickTrackerCollection::create(client);
  constexpr std::size_t kGuestShare = network::kDefaultMaxConnections / 2;

  // The longest the two own requests take, started together.
  auto ownRequestsTake = [&] {
    std::vector<std::optional<network::HttpResponse>> done(2);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> took(2);
    for (std::size_t i = 0; i < 2; ++i) {
      network::HttpRequest request;
      request.url = url(i == 0 ? "/ad" : "/usage_upload");
      if (i == 1) {
        request.method = "POST";
        request.body = "records";
      }
      client.start(request, [&, i, start](network::HttpResponse r) {
        took[i] = std::chrono::steady_clock::now() - start;
        done[i] = std::move(r);
      });
    }
    EXPECT_TRUE(dispatch::runMainUntil([&] { return done[0] && done[1]; }, 20s));
    for (const auto& r : done) EXPECT_TRUE(r && r->ok() && r->status == 200);
    return std::max(took[0], took[1]);
  };
  const auto usual = ownRequestsTake();

  // Names that never resolve: response and native trackers, and guests' pings.
  foundation::Array hung;
  for (int i = 0; i < 40; ++i) hung.emplace_back("http://hang-" + std::to_string(i) + ".test/impression");
  collection->trackURLsCacheEnabled(hung, false);
  for (int i = 0; i < 8; ++i)
    pinger->pingURLStringQueueCompletionBlock("http://hang-ping-" + std::to_string(i) + ".test/", nullptr, {}, true);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return lookups.running() == static_cast<int>(kGuestShare); }, 15s))
      << lookups.running() << " of the trackers' and pings' names are looked up as guests' names are";
  EXPECT_LE(ownRequestsTake(), usual + 5s) << "while the trackers' names never resolve";

  // Once those end, more trackers than there are connections wait on a server that never answers.
  lookups.letGo();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return collection->trackers().empty() && pinger->pingsInFlight() == 0; }, 20s));
  foundation::Array silentTrackers;
  for (std::size_t i = 0; i < network::kDefaultMaxConnections + 16; ++i)
    silentTrackers.emplace_back(silent.baseURL() + "/impression?i=" + std::to_string(i));
  collection->trackURLsCacheEnabled(silentTrackers, false);
  ASSERT_TRUE(dispatch::runMainUntil([&] { return silent.held() == static_cast<int>(kGuestShare); }, 15s)) << silent.held();
  EXPECT_LE(ownRequestsTake(), usual + 5s) << "while the trackers hold the guests' connections";
  EXPECT_EQ(silent.mostHeld(), static_cast<int>(kGuestShare)) << "never all the connections";
}

// The app's own ping follows the ad host's redirects as the app's own request only while they stay
// on the ad host: a hop to another host (here the same address on another port, so the app's
// cookie for that address would go along) is a guest's, without the app's cookies, and a name that
// never resolves is looked up off the network thread while the app's requests go on.
TEST_F(PingerFixture, AnOwnPingBecomesAGuestWhenTheAdHostSendsItElsewhere) {
  LoopbackHttpServer elsewhere;
  elsewhere.on("/seen", Reply{200, "text/plain", ""});
  server.on("/set", Reply{200, "text/plain", "", {}, {{"Set-Cookie", "app=1; Path=/"}}});
  server.on("/home", Reply{200, "text/plain", ""});
  server.on("/stay", Reply{302, "text/plain", "", {}, {{"Location", url("/home")}}});
  server.on("/away", Reply{302, "text/plain", "", {}, {{"Location", elsewhere.baseURL() + "/seen"}}});
  server.on("/hang", Reply{302, "text/plain", "", {}, {{"Location", "http://never-resolves.test/x"}}});
  const std::string savedBase = DVAAdServerBaseURL();
  DVASetAdServerBaseURL(server.baseURL());
  struct Restore {
    std::string base;
    ~Restore() { DVASetAdServerBaseURL(base); }
  } restore{savedBase};
  auto& lookups = hangGuestLookups();
  make();

  auto own = [&](const std::string& path) {
    std::optional<network::HttpResponse> done;
    network::HttpRequest request;
    request.url = url(path);
    client.start(request, [&](network::HttpResponse r) { done = std::move(r); });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return done.has_value(); }, 15s)) << path;
    return done && done->ok() && done->status == 200;
  };
  ASSERT_TRUE(own("/set"));
  auto ping = [&](const std::string& path) {
    std::optional<bool> result;
    pinger->pingURLStringQueueCompletionBlock(url(path), &dispatch::main(), [&](bool ok) { result = ok; });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, 15s)) << path;
    return result.value_or(false);
  };
  auto cookieAt = [](const LoopbackHttpServer& host, const std::string& path) -> std::optional<std::string> {
    for (const auto& r : host.requests()) {
      if (r.path != path) continue;
      auto it = r.headers.find("cookie");
      return it == r.headers.end() ? std::string() : it->second;
    }
    return std::nullopt;
  };

  EXPECT_TRUE(ping("/stay"));
  EXPECT_EQ(cookieAt(server, "/home"), "app=1") << "a redirect within the ad host stays the app's own";
  EXPECT_TRUE(ping("/away"));
  EXPECT_EQ(cookieAt(elsewhere, "/seen"), "") << "another host's hop is a guest's";
  EXPECT_TRUE(lookups.names().empty()) << "loopback addresses need no lookup";

  std::optional<bool> hung;
  pinger->pingURLStringQueueCompletionBlock(url("/hang"), &dispatch::main(), [&](bool ok) { hung = ok; });
  ASSERT_TRUE(dispatch::runMainUntil([&] { return lookups.running() == 1; }, 15s)) << "looked up as a guest's name";
  EXPECT_EQ(lookups.names(), std::vector<std::string>{"never-resolves.test"});
  EXPECT_TRUE(own("/home")) << "while the name never resolves";
  EXPECT_FALSE(hung.has_value());
  lookups.letGo();
  ASSERT_TRUE(dispatch::runMainUntil([&] { return hung.has_value(); }, 15s));
  EXPECT_FALSE(*hung);
}

}  // namespace
}  // namespace brimvale::ads
