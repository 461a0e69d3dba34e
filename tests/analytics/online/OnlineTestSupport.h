#pragma once
// The online-parameter tests' fixture: a temporary home and user-default store, the shared
// device identifier kept there, a main bundle with known facts, a record of the
// "OnlineParamsDidLoadNotification"s of the clients the test made, and a console capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/device/BKANSharedUDID.h"
#include "analytics/online/ConfigServer.h"
#include "analytics/online/StandaloneClient.h"
#include "analytics/tools/OffMain.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "support/Console.h"
#include "support/Environment.h"

namespace brimvale::analytics::online {

using namespace std::chrono_literals;
using foundation::Dictionary;
using foundation::Value;
using testing::ConfigServer;
using Json = nlohmann::json;

constexpr const char* kAppKey = "5b1e04c97a3d62f8e0a4b7c1";

inline double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Console {
public:
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& line : log_.lines()) n += line.find(part) != std::string::npos;
    return n;
  }

private:
  brimvale::testing::CapturedLog log_;
};

class OnlineFixture : public ::testing::Test {
protected:
  // The main bundle is the test program's (tests/analytics/MainBundle.cpp): identifier
  // "org.example.online-test", version "7.3".
  void SetUp() override {
    defaults_ = std::make_unique<foundation::UserDefaults>(home_.root() / "defaults.plist");
    BKANSharedUDID::setStorage(defaults_.get(), home_.root() / "slots");
    // Only this test's clients: news of a client an earlier test left running is not this test's.
    observer_ = foundation::NotificationCenter::defaultCenter().addObserverForSenders(
        kParamsDidLoadNotification,
        [this](const foundation::Notification& note) {
          notes_.push_back({note.sender, dispatch::isMainThread(), note.userInfo});
        },
        [this](const void* sender) {
          std::lock_guard lock(sendersMutex_);
          return std::find(senders_.begin(), senders_.end(), sender) != senders_.end();
        });
  }
  void TearDown() override {
    foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
    BKANSharedUDID::setStorage(nullptr, std::nullopt);
  }

  std::unique_ptr<StandaloneClient> makeClient(std::optional<std::string> url, HttpLimits limits = {}) {
    OnlineConfigClient::Options options;
    options.defaults = defaults_.get();
    options.serviceURL = std::move(url);
    options.limits = limits;
    auto client = std::make_unique<StandaloneClient>(options);
    hear(client.get());
    return client;
  }

  // Records the notifications of `client`, which this test made.
  void hear(const OnlineConfigClient* client) {
    std::lock_guard lock(sendersMutex_);
    senders_.push_back(client);
  }

  // One update pass, waited for until its notification has been delivered.
  void update(StandaloneClient& client) {
    std::size_t before = notes_.size();
    client.refreshParamsWithAppKey(kAppKey);
    finishPass(client.otherQueue(), before, &client);
  }

  // Waits for `queue` to run what it holds and for the one notification of the pass.
  void finishPass(dispatch::Queue& queue, std::size_t before, const void* sender) {
    queue.sync([] {});
    ASSERT_TRUE(dispatch::runMainUntil([&] { return notes_.size() > before; }, 10s));
    dispatch::runMainUntil([] { return false; }, 20ms);  // a second notification would show now
    ASSERT_EQ(notes_.size(), before + 1) << "one notification per update";
    EXPECT_EQ(notes_.back().sender, sender);
    EXPECT_TRUE(notes_.back().onMain);
  }

  void storeParams(Dictionary params, Value lastConfigTime) {
    defaults_->set(kOnlineParamsKey, Value(std::move(params)));
    defaults_->set(kLastConfigTimeKey, std::move(lastConfigTime));
  }

  struct Note {
    const void* sender;
    bool onMain;
    Dictionary userInfo;
  };
  brimvale::testing::ScopedXdgHome home_;
  std::unique_ptr<foundation::UserDefaults> defaults_;
  foundation::ObserverToken observer_ = 0;
  std::vector<Note> notes_;
  std::mutex sendersMutex_;
  std::vector<const void*> senders_;
};

inline Json inflatedJson(const ConfigServer::Request& request) {
  auto text = testing::inflate(request.body);
  if (!text) return "not a zlib stream";
  return Json::parse(*text, nullptr, false);
}

}  // namespace brimvale::analytics::online
