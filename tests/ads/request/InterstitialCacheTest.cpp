/*
 * Checks the cache that assigns interstitial requests to pools by a key of ad unit and chosen
 * request fields, keeps the most recently used pools, and saves requests so that the next launch
 * can preload them. The pools are fakes made by the factory given to the cache, so a test can see
 * how many were made, in what order and from which parameters. Tests that read the saved list or
 * simulate a relaunch call waitUntilSaved() first, as saving does not finish within the call.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ads/core/DVABounds.h"
#include "ads/core/DVALog.h"
#include "ads/request/DVAInterstitialCache.h"
#include "TestSupport.h"
#include "dispatch/Dispatch.h"
#include "support/Console.h"
#include "support/Files.h"

namespace brimvale::ads {
namespace {

using brimvale::testing::TempDir;
using foundation::Dictionary;

// Numbered from 1 in the order its pool served it, so a test can tell which entry it got.
struct FakeEntry : DVAInterstitialCacheEntry {
  explicit FakeEntry(int n) : number(n) {}
  int number;
};

// A pool that "loads" an entry when the test says so.
struct FakePool : DVAInterstitialPoolBase {
  // Gives null while nothing is loaded and uses up one load per entry, so an entry is served once
  // only.
  std::shared_ptr<DVAInterstitialCacheEntry> nextEntry() override {
    std::lock_guard lock(mutex);
    if (loaded == 0) return nullptr;
    --loaded;
    return std::make_shared<FakeEntry>(++served);
  }
  void load() {
    std::lock_guard lock(mutex);
    ++loaded;
  }
  // Guards the two counters, which several threads may reach. The ad unit and parameters are set
  // before the pool is handed out and only read afterwards.
  std::mutex mutex;
  int loaded = 0, served = 0;
  std::string adUnitID;
  Dictionary parameters;
};

class InterstitialCacheTest : public ::testing::Test {
protected:
  InterstitialCacheTest() { open(); }

  // A settled network type, which every key carries.
  void SetUp() override {
    // If the network type changed between two requests, their keys would differ for that reason
    // alone.
    ASSERT_TRUE(testing::settleOnWifi());
  }
  void TearDown() override { testing::noLongerOnWifi(); }

  void open() { defaults_ = std::make_unique<foundation::UserDefaults>(dir_.path() / "d.plist"); }
  // A new process: the defaults saved and read again.
  void relaunch() {
    cache_.reset();
    defaults_->synchronize();
    defaults_.reset();
    pools_.clear();
    open();
  }

  // Made at first use, because the constructor already preloads the saved requests: whatever a
  // test wants in the defaults must be set before. The first call is not guarded against other
  // threads.
  DVAInterstitialCache& cache() {
    if (!cache_) {
      cache_ = std::make_unique<DVAInterstitialCache>(*defaults_, [this](const DVARequest& request, const std::string& unit) {
        auto pool = std::make_shared<FakePool>();
        pool->adUnitID = unit;
        pool->parameters = request.copy()->persistentParameters();
        // The cache may call this factory from several threads, hence the lock around the shared
        // list.
        std::lock_guard lock(poolsMutex_);
        pools_.push_back(pool);
        return pool;
      });
    }
    return *cache_;
  }
  // Counts the pools made so far, including those the cache has dropped since, because the list
  // keeps them alive.
  std::size_t poolCount() {
    std::lock_guard lock(poolsMutex_);
    return pools_.size();
  }

  // Custom targeting belongs to the default schema, so requests made from different values get
  // different keys.
  static DVARequest targeted(const std::string& value) {
    DVARequest request;
    request.setCustomTargeting(Dictionary{{"k", value}});
    return request;
  }

  TempDir dir_;
  std::unique_ptr<foundation::UserDefaults> defaults_;
  std::mutex poolsMutex_;
  std::vector<std::shared_ptr<FakePool>> pools_;
  // Declared last and so destroyed first, while the defaults, the mutex and the list that its
  // factory uses still exist.
  std::unique_ptr<DVAInterstitialCache> cache_;
};

TEST_F(InterstitialCacheTest, KeysFollowTheSchema) {
  DVARequest a = targeted("x"), b = targeted("x"), c = targeted("y");
  a.setKeywords(std::vector<std::string>{"cats"});
  b.setKeywords(std::vector<std::string>{"dogs"});  // outside the schema
  auto keyA = DVAInterstitialCache::requestKey(a, "unit", *defaults_);
  ASSERT_TRUE(keyA);
  EXPECT_EQ(keyA->adUnitID, "unit");
  EXPECT_EQ(keyA->fields.at("customTargeting"), (foundation::Value(Dictionary{{"k", "x"}})));
  EXPECT_FALSE(keyA->fields.count("keywords"));
  EXPECT_EQ(keyA, DVAInterstitialCache::requestKey(b, "unit", *defaults_));
  EXPECT_NE(keyA, DVAInterstitialCache::requestKey(c, "unit", *defaults_));
  EXPECT_NE(keyA, DVAInterstitialCache::requestKey(a, "other unit", *defaults_));
  DVARequest withExtras = targeted("x");
  withExtras.registerAdNetworkExtras(std::make_shared<DVAExtras>(Dictionary{{"e", "1"}}));
  EXPECT_NE(keyA, DVAInterstitialCache::requestKey(withExtras, "unit", *defaults_));

  // A schema of its own, with a field mapped to another parameter and one mapped nowhere.
  defaults_->set("/deviri/ads/dads:interstitial_ad_pool:schema", foundation::Array{"keywords", "topic"});
  // Maps a schema field to the request parameter it reads: "topic" takes its value from "kw",
  // where the request puts its keywords.
  defaults_->set("/deviri/ads/dads:interstitial_ad_pool:field_names", Dictionary{{"topic", "kw"}});
  auto keyB = DVAInterstitialCache::requestKey(b, "unit", *defaults_);
  ASSERT_TRUE(keyB);
  // "keywords" is unmapped there, so it stands for a parameter of that name, which has none.
  EXPECT_EQ(keyB->fields.size(), 1u);
  EXPECT_EQ(keyB->fields.at("topic"), (foundation::Value(foundation::Array{"dogs"})));
}

TEST_F(InterstitialCacheTest, RequestsDifferingOutsideTheSchemaSharePool) {
  DVARequest a = targeted("x"), b = targeted("x");
  a.setKeywords(std::vector<std::string>{"cats"});
  b.setKeywords(std::vector<std::string>{"dogs"});
  EXPECT_FALSE(cache().cacheEntryForRequestAdUnitID(a, "unit"));  // no pool yet: made now
  ASSERT_EQ(poolCount(), 1u);
  // The pool made for the first request is filled, and the second, which differs only in its
  // keywords, is served from it.
  pools_[0]->load();
  auto entry = std::dynamic_pointer_cast<FakeEntry>(cache().cacheEntryForRequestAdUnitID(b, "unit"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->number, 1);
  EXPECT_EQ(poolCount(), 1u);
  EXPECT_FALSE(cache().cacheEntryForRequestAdUnitID(b, "unit"));  // taken

  cache().loadRequestAdUnitID(targeted("y"), "unit");
  cache().waitUntilSaved();
  EXPECT_EQ(poolCount(), 2u);
}

TEST_F(InterstitialCacheTest, TheFourthKeyDropsTheLeastRecentlyUsedPool) {
  for (const char* v : {"1", "2", "3"}) cache().loadRequestAdUnitID(targeted(v), "unit");
  // A lookup that finds no entry still counts as a use. The order goes from 1, 2, 3 to 2, 3, 1, so
  // the fourth key pushes out "2" and leaves 3, 1, 4, oldest first.
  cache().cacheEntryForRequestAdUnitID(targeted("1"), "unit");  // "1" is now the most recent
  cache().loadRequestAdUnitID(targeted("4"), "unit");
  auto keys = cache().recentlyAccessedRequestKeys();
  ASSERT_EQ(keys.size(), 3u);
  auto valueOf = [](const DVAInterstitialRequestKey& key) {
    return *key.fields.at("customTargeting").get<Dictionary>()->at("k").get<std::string>();
  };
  EXPECT_EQ(valueOf(keys[0]), "3");
  EXPECT_EQ(valueOf(keys[1]), "1");
  EXPECT_EQ(valueOf(keys[2]), "4");
  // "2" is gone: its next use makes a fresh pool.
  EXPECT_EQ(poolCount(), 4u);
  cache().cacheEntryForRequestAdUnitID(targeted("2"), "unit");
  EXPECT_EQ(poolCount(), 5u);

  defaults_->set("/deviri/ads/dads:interstitial_ad_pool:max_pools", "1");
  // The new limit takes effect at the next use, and several pools are dropped at once to meet it.
  cache().loadRequestAdUnitID(targeted("9"), "unit");
  EXPECT_EQ(cache().recentlyAccessedRequestKeys().size(), 1u);
}

// Every pool keeps ads loading: the number of pools an ad host pushes is capped, and a number
// that is no count keeps the default of three.
TEST_F(InterstitialCacheTest, ThePushedNumberOfPoolsIsCapped) {
  struct Case {
    const char* pushed;
    std::size_t kept;
    const char* line;
  };
  // Values from 1 up to the maximum are used as they are, larger ones are cut to it with one log
  // line, and zero, negative or non-numeric text gives the default.
  const std::vector<Case> cases = {
      {"1000", static_cast<std::size_t>(kDVAInterstitialMaximumPools),
       "<Deviri> Kept 10 of 1000 interstitial pools: more are not allowed."},
      {"7", 7, nullptr},
      {"0", 3, nullptr},
      {"-4", 3, nullptr},
      {"many", 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushed);
    // Each case starts with a clean slate for such messages, so that an earlier one cannot
    // suppress the line expected here.
    DVAResetBoundLog();
    DVALoggingQueue().sync([] {});  // earlier lines are printed before the capture
    brimvale::testing::CapturedLog log;
    defaults_->set("/deviri/ads/dads:interstitial_ad_pool:max_pools", c.pushed);
    // Twenty keys exceed every limit in the table, so the limit alone decides how many remain. The
    // pushed text in front makes the keys new in each case.
    for (int i = 0; i < 20; ++i) cache().loadRequestAdUnitID(targeted(std::string(c.pushed) + std::to_string(i)), "unit");
    cache().waitUntilSaved();
    EXPECT_EQ(cache().recentlyAccessedRequestKeys().size(), c.kept);
    // Log lines are written on their own queue, so it is drained before the capture is read.
    DVALoggingQueue().sync([] {});
    EXPECT_EQ(log.lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST_F(InterstitialCacheTest, UncacheableRequestsAreNeitherPooledNorSaved) {
  // An extras class other than DVAExtras: no key can be made for a request that carries it, so the
  // request gets no pool and leaves no trace in the saved list.
  struct OtherExtras : DVAAdNetworkExtras {
    std::string extrasClassName() const override { return "OtherExtras"; }
    std::shared_ptr<DVAAdNetworkExtras> copy() const override { return std::make_shared<OtherExtras>(); }
  };
  DVARequest request;
  request.registerAdNetworkExtras(std::make_shared<OtherExtras>());
  EXPECT_FALSE(DVAInterstitialCache::requestKey(request, "unit", *defaults_));
  cache().loadRequestAdUnitID(request, "unit");
  EXPECT_FALSE(cache().cacheEntryForRequestAdUnitID(request, "unit"));
  cache().waitUntilSaved();
  EXPECT_EQ(poolCount(), 0u);
  EXPECT_FALSE(defaults_->object(kDVAInterstitialRequestsToPreloadKey));
}

TEST_F(InterstitialCacheTest, ARelaunchPreloadsTheSavedRequestsBeyondThePoolLimit) {
  for (const char* v : {"1", "2", "3", "4"}) {
    DVARequest request = targeted(v);
    request.setKeywords(std::vector<std::string>{std::string("kw") + v});
    // The fourth request pushes the first one's pool out, yet all four stay in the saved list,
    // which has a longer limit of its own.
    cache().loadRequestAdUnitID(request, v == std::string("4") ? "other unit" : "unit");
  }
  cache().waitUntilSaved();
  ASSERT_EQ(cache().recentlyAccessedRequestKeys().size(), 3u);
  auto keysBefore = std::vector<DVAInterstitialRequestKey>{};
  // The keywords added above lie outside the schema, so these plain requests have the same keys as
  // the ones loaded.
  for (const char* v : {"1", "2", "3"}) keysBefore.push_back(*DVAInterstitialCache::requestKey(targeted(v), "unit", *defaults_));
  keysBefore.push_back(*DVAInterstitialCache::requestKey(targeted("4"), "other unit", *defaults_));

  relaunch();
  cache();  // made at launch: every saved request starts loading
  ASSERT_EQ(poolCount(), 4u);
  // Preloading keeps the saved order and may exceed the usual three pools; here all four keys are
  // present.
  EXPECT_EQ(cache().recentlyAccessedRequestKeys(), keysBefore);
  EXPECT_EQ(pools_[3]->adUnitID, "other unit");
  // Each pool loads the request that was seen, rebuilt from its stored form.
  EXPECT_EQ(pools_[0]->parameters.at("kw"), (foundation::Value(foundation::Array{"kw1"})));
  EXPECT_EQ(pools_[2]->parameters.at("custom_targeting"), (foundation::Value(Dictionary{{"k", "3"}})));

  // The preloaded pool serves the first request of its key.
  pools_[1]->load();
  EXPECT_TRUE(cache().cacheEntryForRequestAdUnitID(targeted("2"), "unit"));
}

TEST_F(InterstitialCacheTest, OnlyTheMostRecentlyUsedRequestsAreSavedForTheNextStart) {
  const int kMany = 15;
  // After fifteen loads the ten saved requests are 6 to 15. Using "3" again puts it at the end and
  // pushes out "6", which gives 7 to 15 and then 3.
  for (int i = 1; i <= kMany; ++i) cache().loadRequestAdUnitID(targeted(std::to_string(i)), "unit");
  cache().loadRequestAdUnitID(targeted("3"), "unit");  // used again: among the most recent now
  cache().waitUntilSaved();
  ASSERT_EQ(defaults_->array(kDVAInterstitialRequestsToPreloadKey)->size(),
            static_cast<std::size_t>(kDVAInterstitialMaximumSavedRequests));

  relaunch();
  cache();
  ASSERT_EQ(poolCount(), static_cast<std::size_t>(kDVAInterstitialMaximumSavedRequests));
  std::vector<std::string> loaded;
  for (const auto& pool : pools_)
    loaded.push_back(*pool->parameters.at("custom_targeting").get<Dictionary>()->at("k").get<std::string>());
  EXPECT_EQ(loaded, (std::vector<std::string>{"7", "8", "9", "10", "11", "12", "13", "14", "15", "3"}));

  // A longer saved list (an older file) gives its newest entries only.
  relaunch();
  // The cache has not been made again yet, so the list can be changed before it is read.
  foundation::Array saved = *defaults_->array(kDVAInterstitialRequestsToPreloadKey);
  foundation::Array longer;
  for (int i = 0; i < 3; ++i) {
    // Copies of a valid entry, different only in their ad unit, so they could be loaded. Placed in
    // front they are the oldest of thirteen, and the limit of ten must leave them out.
    Dictionary old = *saved[0].get<Dictionary>();
    old["adUnitID"] = "old unit " + std::to_string(i);
    longer.push_back(old);
  }
  longer.insert(longer.end(), saved.begin(), saved.end());
  defaults_->set(kDVAInterstitialRequestsToPreloadKey, longer);
  cache();
  EXPECT_EQ(poolCount(), static_cast<std::size_t>(kDVAInterstitialMaximumSavedRequests));
  for (const auto& pool : pools_) EXPECT_EQ(pool->adUnitID, "unit");
}

TEST_F(InterstitialCacheTest, ADamagedSavedValueLoadsWhatItCan) {
  // A string, an entry without fields and parameters, and an entry where both are present but
  // empty: only the last can be loaded, and the other two must not stop it.
  defaults_->set(kDVAInterstitialRequestsToPreloadKey,
                 foundation::Array{"junk", Dictionary{{"adUnitID", "unit"}},
                                   Dictionary{{"adUnitID", "unit"}, {"fields", Dictionary{}}, {"parameters", Dictionary{}}}});
  cache();
  EXPECT_EQ(poolCount(), 1u);
}

TEST_F(InterstitialCacheTest, UsesFromManyThreads) {
  // Taken once on this thread, since the fixture makes the cache without a lock; the threads share
  // the reference.
  auto& shared = cache();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 20; ++i) {
        // Five keys compete for three pools, so pools are dropped and made again while other
        // threads use the cache.
        auto request = targeted(std::to_string((t + i) % 5));
        if (i % 2) {
          shared.loadRequestAdUnitID(request, "unit");
        } else {
          shared.cacheEntryForRequestAdUnitID(request, "unit");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  cache().waitUntilSaved();
  EXPECT_EQ(cache().recentlyAccessedRequestKeys().size(), 3u);
  // All five distinct requests are saved, one entry each, although only three pools remain.
  EXPECT_EQ(defaults_->array(kDVAInterstitialRequestsToPreloadKey)->size(), 5u);
}

}  // namespace
}  // namespace brimvale::ads
