/*
 * Stands in for ad networks in tests. A scope registers adapter classes whose makers build fakes
 * and note them in a weak list, so the code under test owns the fakes while a test can still reach
 * them. Each load writes a log line and then reports to the connector, inside the same call or
 * from a worker thread that keeps the fake alive. The log and the lists belong to the whole
 * process and only the log is locked, so scopes must not overlap: a new one clears what the other
 * has gathered.
 */
#pragma once
// Adapters the tests register by name: each answers its load the way its class says (fills,
// fails with no fill, fails otherwise, never answers, or fills from another thread), keeps a log
// of what it was asked, and stays reachable so a test can send further events through it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/mediation/DVAMAdNetworkAdapter.h"
#include "ads/model/DVARequestError.h"

namespace brimvale::ads::testing {

// Silent leaves a load open, so a test can let it time out or answer it later. Banner fakes report
// different errors for NoFill and Fail; reward fakes give the no-fill error for both.
enum class FakeBehaviour { Fill,
                           NoFill,
                           Fail,
                           Silent,
                           FillFromOtherThread };

// What every fake adapter was asked, in order: "<class> banner", "<class> interstitial",
// "<class> stop", "<class> present", "<class> size".
class FakeLog {
public:
  static FakeLog& shared() {
    static FakeLog log;
    return log;
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can walk it while other threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Locks only through lines(). The mutex is not recursive, so holding it here as well would lock
  // it twice on one thread.
  bool contains(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The worker thread takes a shared pointer to the fake from itself, so a fake must be owned by a
// shared_ptr, as the maker in fakeAdapterClass() sees to.
class FakeAdapter : public DVAMAdNetworkAdapter, public std::enable_shared_from_this<FakeAdapter> {
public:
  FakeAdapter(std::string className, FakeBehaviour behaviour, std::weak_ptr<DVAMAdNetworkConnector> connector)
      : className_(std::move(className)), behaviour_(behaviour), connector_(std::move(connector)) {}
  ~FakeAdapter() override {
    if (!worker_.joinable()) return;
    // The worker holds a reference to the fake and may drop the last one, which runs this
    // destructor on the worker itself. A thread cannot join itself, so it is detached then.
    // Otherwise it must be joined, because destroying a joinable std::thread ends the process.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  // The adapters made so far (and still alive), oldest first.
  static std::vector<std::weak_ptr<FakeAdapter>>& made() {
    // Weak entries do not prolong a fake's life. Dead ones stay in the list until a scope clears
    // it, so users must check what lock() returns.
    static std::vector<std::weak_ptr<FakeAdapter>> adapters;
    return adapters;
  }
  // Searches from the newest back and skips dead fakes: if three were made and the third is gone,
  // it returns the second. Null when none is left.
  static std::shared_ptr<FakeAdapter> last() {
    for (auto it = made().rbegin(); it != made().rend(); ++it) {
      if (auto adapter = it->lock()) return adapter;
    }
    return nullptr;
  }

  void getBannerWithSize(DVAAdSize) override {
    FakeLog::shared().add(className_ + " banner");
    // How deeply banner loads nest: a failure that starts the next try inside this call nests.
    deepestNesting() = std::max(deepestNesting(), ++nesting());
    // If the connector reacts to a failure by loading the next network right here, this method is
    // entered again before the counter drops and the depth reaches 2. If the next try starts after
    // the return, it stays 1.
    answer(true);
    --nesting();
  }
  static int& nesting() {
    static int n = 0;
    return n;
  }
  // Returned by reference so a test can set it to 0 before measuring; the scope does not reset it.
  static int& deepestNesting() {
    static int n = 0;
    return n;
  }
  void getInterstitial() override {
    FakeLog::shared().add(className_ + " interstitial");
    answer(false);
  }
  void stopBeingDelegate() override {
    FakeLog::shared().add(className_ + " stop");
    // From here on answer() finds no connector and does nothing, and connector() gives null.
    connector_.reset();
  }
  bool isBannerAnimationOK(long) override { return true; }
  void presentInterstitialFromRootViewController(uikit::ViewController*) override {
    FakeLog::shared().add(className_ + " present");
  }
  bool getNativeAdWithAdTypesOptions(const std::vector<std::string>&,
                                     const std::vector<std::shared_ptr<DVAAdLoaderOptions>>&) override {
    FakeLog::shared().add(className_ + " native");
    auto connector = connector_.lock();
    if (connector && behaviour_ == FakeBehaviour::Fill) {
      connector->adapterDidReceiveMediatedNativeAd(*this, std::make_shared<DVAMediatedNativeAdContent>());
    } else if (connector) {
      // Reached by every behaviour but Fill. The failures report their errors and Silent says
      // nothing, while FillFromOtherThread delivers a banner view, since answer() knows no native
      // ads.
      answer(true);
    }
    return true;
  }
  bool changeAdSizeTo(DVAAdSize) override {
    FakeLog::shared().add(className_ + " size");
    return true;
  }

  std::shared_ptr<DVAMAdNetworkConnector> connector() const { return connector_.lock(); }
  // The connector the adapter was made for, even after it was told to stop.
  std::shared_ptr<DVAMAdNetworkConnector> originalConnector() const { return original_.lock(); }
  const std::string& className() const { return className_; }
  const std::shared_ptr<uikit::View>& view() const { return view_; }

private:
  void answer(bool banner) {
    // The strong pointer keeps the connector alive during the callback, even if the callback makes
    // its other owners let go.
    auto connector = connector_.lock();
    if (!connector) return;
    // Set only here, so originalConnector() gives null before the first answer and also after a
    // native fill, which does not pass through this method.
    original_ = connector;
    switch (behaviour_) {
      case FakeBehaviour::Fill:
        if (banner) {
          view_ = std::make_shared<uikit::View>(uikit::Rect{0, 0, 320, 50});
          connector->adapterDidReceiveAdView(*this, view_);
        } else {
          connector->adapterDidReceiveInterstitial(*this);
        }
        break;
      case FakeBehaviour::NoFill:
        connector->adapterDidFailAd(*this, DVARequestError::errorWithCode(kDVAErrorNoFill).error());
        break;
      case FakeBehaviour::Fail:
        connector->adapterDidFailAd(*this, DVAError{"fake.network", 42, "The fake network broke.", std::nullopt});
        break;
      case FakeBehaviour::Silent:
        break;
      case FakeBehaviour::FillFromOtherThread: {
        // Made before the thread starts, so the worker only reads it.
        if (banner) view_ = std::make_shared<uikit::View>(uikit::Rect{0, 0, 320, 50});
        // Assigning to a thread that is still joinable ends the process, so a fake with this
        // behaviour can take only one load.
        worker_ = std::thread([self = shared_from_this(), banner] {
          // Looked up again on the worker, because the connector may have gone since the load was
          // asked for.
          auto c = self->connector_.lock();
          if (!c) return;
          if (banner) {
            c->adapterDidReceiveAdView(*self, self->view_);
          } else {
            c->adapterDidReceiveInterstitial(*self);
          }
        });
        break;
      }
    }
  }

  std::string className_;
  FakeBehaviour behaviour_;
  std::weak_ptr<DVAMAdNetworkConnector> connector_;
  std::weak_ptr<DVAMAdNetworkConnector> original_;
  std::shared_ptr<uikit::View> view_;
  std::thread worker_;
};

inline DVAMAdapterClass fakeAdapterClass(const std::string& name, FakeBehaviour behaviour) {
  DVAMAdapterClass adapterClass(name);
  // Name and behaviour are captured by value, as the maker is run long after this function's
  // arguments are gone.
  adapterClass.makeAdapter = [name, behaviour](std::weak_ptr<DVAMAdNetworkConnector> connector) {
    auto adapter = std::make_shared<FakeAdapter>(name, behaviour, std::move(connector));
    FakeAdapter::made().push_back(adapter);
    return adapter;
  };
  adapterClass.adapterVersion = "1.0-fake";
  return adapterClass;
}

// A reward-video adapter: set-up done at once or when the test says, a load answered as its
// behaviour says, and a presentation that opens, starts, rewards ("coins" 5) and closes.
class FakeRewardedAdapter : public DVAMRewardedClipAdNetworkAdapter,
                            public std::enable_shared_from_this<FakeRewardedAdapter> {
public:
  FakeRewardedAdapter(std::string className, FakeBehaviour behaviour, bool setUpLater,
                      std::weak_ptr<DVAMRewardedClipAdNetworkConnector> connector)
      : className_(std::move(className)), behaviour_(behaviour), setUpLater_(setUpLater), connector_(std::move(connector)) {}
  ~FakeRewardedAdapter() override {
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  static std::vector<std::weak_ptr<FakeRewardedAdapter>>& made() {
    static std::vector<std::weak_ptr<FakeRewardedAdapter>> adapters;
    return adapters;
  }

  bool setUp() override {
    FakeLog::shared().add(className_ + " setup");
    // Without setUpLater the connector hears of the finished set-up before this call returns. The
    // result is true in both cases, so it says nothing about whether set-up is done.
    if (!setUpLater_) finishSetUp();
    return true;
  }
  void finishSetUp() {
    if (auto c = connector_.lock()) c->adapterDidSetUpRewardedClipAd(*this);
  }
  // For fakes made with setUpLater; the others have already reported success from setUp().
  void failSetUp() {
    if (auto c = connector_.lock())
      c->adapterDidFailToSetUpRewardedClipAdWithError(*this, DVAError{"fake.network", 7, "Set-up failed.", std::nullopt});
  }
  // The network says it has no video, when the test says so.
  void failLoad() {
    // Suits a Silent fake, whose request is still open. With the other behaviours the connector
    // would get a second answer.
    if (auto c = connector_.lock())
      c->adapterDidFailToLoadRewardedClipAdwithError(*this, DVARequestError::errorWithCode(kDVAErrorNoFill).error());
  }
  void requestRewardedClipAd() override {
    FakeLog::shared().add(className_ + " request");
    // How deeply requests nest: a failure that starts the next try inside this call nests.
    deepestNesting() = std::max(deepestNesting(), ++nesting());
    answerRequest();
    --nesting();
  }
  static int& nesting() {
    static int n = 0;
    return n;
  }
  static int& deepestNesting() {
    static int n = 0;
    return n;
  }
  // Apart from the request itself, so a test can repeat the answer without a new log line or a
  // change in nesting.
  void answerRequest() {
    auto c = connector_.lock();
    if (!c) return;
    switch (behaviour_) {
      case FakeBehaviour::Fill:
        c->adapterDidReceiveRewardedClipAd(*this);
        break;
      case FakeBehaviour::NoFill:
      case FakeBehaviour::Fail:
        c->adapterDidFailToLoadRewardedClipAdwithError(*this, DVARequestError::errorWithCode(kDVAErrorNoFill).error());
        break;
      case FakeBehaviour::Silent:
        break;
      case FakeBehaviour::FillFromOtherThread:
        worker_ = std::thread([self = shared_from_this()] {
          if (auto connector = self->connector_.lock()) connector->adapterDidReceiveRewardedClipAd(*self);
        });
        break;
    }
  }
  void presentRewardedClipAdWithRootViewController(uikit::ViewController*) override {
    FakeLog::shared().add(className_ + " present");
    // Held for the whole run of events below, which all arrive inside this call and in this order,
    // so the connector cannot vanish halfway.
    auto c = connector_.lock();
    if (!c) return;
    c->adapterDidOpenRewardedClipAd(*this);
    c->adapterDidStartPlayingRewardedClipAd(*this);
    c->adapterDidRewardUserWithReward(*this, DVAAdReward::initWithRewardTypeRewardAmount("coins", "5"));
    c->adapterDidGetAdClick(*this);
    c->adapterDidCloseRewardedClipAd(*this);
  }
  // Unlike FakeAdapter, it keeps its connector, so events sent after the stop still reach it while
  // it lives.
  void stopBeingDelegate() override { FakeLog::shared().add(className_ + " stop"); }

private:
  std::string className_;
  FakeBehaviour behaviour_;
  bool setUpLater_;
  std::weak_ptr<DVAMRewardedClipAdNetworkConnector> connector_;
  std::thread worker_;
};

inline DVAMAdapterClass fakeRewardedAdapterClass(const std::string& name, FakeBehaviour behaviour,
                                                 bool setUpLater = false) {
  DVAMAdapterClass adapterClass(name);
  // Sets only the reward maker, so the class counts as an adapter class but not as a banner
  // adapter.
  adapterClass.makeRewardedAdapter = [name, behaviour, setUpLater](std::weak_ptr<DVAMRewardedClipAdNetworkConnector> c) {
    auto adapter = std::make_shared<FakeRewardedAdapter>(name, behaviour, setUpLater, std::move(c));
    FakeRewardedAdapter::made().push_back(adapter);
    return adapter;
  };
  return adapterClass;
}

// Registers "FakeFill", "FakeNoFill", "FakeFail", "FakeSilent" and "FakeThreaded" (and whatever
// add() is given) for the test's life, with an empty log.
class FakeAdapterScope {
public:
  FakeAdapterScope() {
    add(fakeAdapterClass("FakeFill", FakeBehaviour::Fill));
    add(fakeAdapterClass("FakeNoFill", FakeBehaviour::NoFill));
    add(fakeAdapterClass("FakeFail", FakeBehaviour::Fail));
    add(fakeAdapterClass("FakeSilent", FakeBehaviour::Silent));
    add(fakeAdapterClass("FakeThreaded", FakeBehaviour::FillFromOtherThread));
    // Drops what an earlier test left in the shared log and lists, so that last() and the log
    // checks see this test alone.
    FakeLog::shared().clear();
    FakeAdapter::made().clear();
    FakeRewardedAdapter::made().clear();
  }
  ~FakeAdapterScope() {
    // The registry outlives the test, so each name added must be taken out again. A class that had
    // the same name before is not put back.
    for (const auto& name : names_) DVAMAdapterRegistry::sharedInstance().unregisterAdapterClass(name);
    FakeAdapter::made().clear();
    FakeRewardedAdapter::made().clear();
  }
  // A copy would unregister the same names when it ends, while the first scope still needs them.
  FakeAdapterScope(const FakeAdapterScope&) = delete;
  FakeAdapterScope& operator=(const FakeAdapterScope&) = delete;

  void add(DVAMAdapterClass adapterClass) {
    // The name is copied first because the next line moves the class away.
    names_.push_back(adapterClass.name);
    DVAMAdapterRegistry::sharedInstance().registerAdapterClass(std::move(adapterClass));
  }

private:
  std::vector<std::string> names_;
};

}  // namespace brimvale::ads::testing
