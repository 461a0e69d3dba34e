#pragma once
// A reporting client over a test environment: a clock the test sets, a seeded random source, a
// network switch, user defaults and caches in a temporary folder, timers the test fires, and an
// envelope store that writes real files the test can inspect and decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/engine/BeaconClient.h"
#include "analytics/log/BKLog.h"
#include "analytics/model/BKTSerialization.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "support/Console.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "zlib.h"
#include "foundation/NotificationCenter.h"

namespace brimvale::analytics::testing {

// Posts an application notification (entering the background, terminating, ...) as the app would.
// As the application posts its life cycle.
inline void post(const char* name) {
  foundation::NotificationCenter::defaultCenter().post(name, foundation::applicationSender());
}

namespace fs = std::filesystem;

// Writes every envelope as its own file: the entity bytes behind a 4-byte length header.
class FakeEnvelopeStore final : public EnvelopeStore {
public:
  explicit FakeEnvelopeStore(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  std::vector<fs::path> envelopeFiles() override {
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().ends_with("_envelope.log")) files.push_back(entry.path());
    return files;
  }
  std::optional<fs::path> makeEnvelopeData(const std::optional<std::vector<std::uint8_t>>& entity,
                                           std::uint32_t length, const std::string& holder) override {
    ++attempts;
    if (failWrites || !entity) return std::nullopt;
    entities.push_back(*entity);
    lengths.push_back(length);
    auto path = dir_ / (std::to_string(1000000 + serial++) + "_envelope.log." + holder + ".held");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(entity->data()), static_cast<std::streamsize>(entity->size()));
    return path;
  }
  bool releaseEnvelope(const fs::path& held) override {
    std::string name = held.filename().string();
    if (!fs::exists(held)) return true;
    fs::rename(held, dir_ / name.substr(0, name.find("_envelope.log") + std::strlen("_envelope.log")));
    return true;
  }
  void discardHeldEnvelopes(const std::string& holder) override {
    for (auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().ends_with("." + holder + ".held")) fs::remove(entry.path());
  }
  std::vector<std::string> envelopeHolders() override {
    std::vector<std::string> holders;
    for (auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      const auto from = name.find("_envelope.log.");
      if (from != std::string::npos && name.ends_with(".held"))
        holders.push_back(name.substr(from + 14, name.size() - from - 14 - 5));
    }
    return holders;
  }
  std::vector<std::uint8_t> signature() override { return sig; }
  void upload(std::vector<fs::path> files, UploadHooks hooks) override {
    uploads.push_back(files);
    lastHooks = std::move(hooks);
  }

  // The last written report, inflated and decoded.
  BKTUsageLogEntry lastEntry() const {
    BKTUsageLogEntry entry;
    if (entities.empty()) return entry;
    std::vector<std::uint8_t> out(lengths.back());
    uLongf size = out.size();
    if (uncompress(out.data(), &size, entities.back().data(), entities.back().size()) != Z_OK) return entry;
    deserialize(std::string_view(reinterpret_cast<const char*>(out.data()), size), entry);
    return entry;
  }

  const fs::path& dir() const { return dir_; }
  std::vector<std::vector<std::uint8_t>> entities;
  std::vector<std::uint32_t> lengths;
  int attempts = 0;  // with or without a report
  std::vector<std::vector<fs::path>> uploads;
  UploadHooks lastHooks;
  std::vector<std::uint8_t> sig;
  bool failWrites = false;

private:
  fs::path dir_;
  int serial = 0;
};

struct Scheduled {
  double seconds;
  std::function<void()> block;
};

class BeaconTest : public ::testing::Test {
protected:
  BeaconTest() {
    defaults = std::make_unique<foundation::UserDefaults>(tmp.path() / "defaults.plist");
    store = std::make_shared<FakeEnvelopeStore>(tmp.path() / "beacon");
    bklog::setEnabled(false);
  }
  ~BeaconTest() override { client.reset(); }

  BeaconEnvironment environment() {
    BeaconEnvironment env;
    env.now = [this] { return clock; };
    env.random = [this] {
      if (draws.empty()) return static_cast<std::uint32_t>(rng());
      std::uint32_t next = draws.front();
      draws.pop_front();
      return next;
    };
    env.access = [this] { return access; };
    env.after = [this](double seconds, std::function<void()> block) { scheduled.push_back({seconds, std::move(block)}); };
    env.defaults = defaults.get();
    env.cacheDirectory = tmp.path() / "caches";
    env.facts = [] {
      BeaconFacts f;
      f.deviceId = "0123456789abcdef0123456789abcdef01234567";
      f.macAddress = "02:00:00:00:00:00";
      f.idfv = "A1B2C3D4-0000-4000-8000-000000000001";
      f.model = "x86_64";
      f.os = "Debian GNU/Linux";
      f.osVersion = "12";
      f.resolutionHeight = 1080;
      f.resolutionWidth = 1920;
      f.resolution = "1080 x 1920";
      f.timezone = 8;
      f.language = "zh-CN";
      f.country = "CN";
      f.displayName = "Brimvale";
      f.packageName = "com.brimvale.test";
      f.bundleVersion = "7";
      f.shortVersion = "1.0";
      return f;
    };
    env.envelopes = store;
    return env;
  }

  // A fresh client over the same folder and defaults: the next launch.
  BeaconClient& launch() {
    client.reset();
    store->lastHooks = {};  // an upload of the previous client is over
    client = std::make_unique<BeaconClient>(environment());
    return *client;
  }

  // Starts the client the way the application does and opens the first session.
  BeaconClient& started(std::uint32_t policy = 1) {
    auto& c = launch();
    c.session.beginWithAppKey("test-key", policy, "");
    fireScheduled();  // the first activation, queued for the main thread
    c.dispatch.drain();
    return c;
  }

  void fireScheduled() {
    auto due = std::move(scheduled);
    scheduled.clear();
    for (auto& s : due) s.block();
  }

  bool consoleHas(std::string_view text) const {
    for (const auto& line : console.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  brimvale::testing::TempDir tmp{"beacon-test"};
  brimvale::testing::ScopedXdgHome xdg{tmp.path()};
  double clock = 1'700'000'000.0;
  std::mt19937 rng{12345};
  std::deque<std::uint32_t> draws;  // taken before the seeded source
  std::string access = "WiFi";
  std::vector<Scheduled> scheduled;
  std::unique_ptr<foundation::UserDefaults> defaults;
  std::shared_ptr<FakeEnvelopeStore> store;
  std::unique_ptr<BeaconClient> client;
  brimvale::testing::CapturedLog console;  // what the client logs, while the test runs
};

}  // namespace brimvale::analytics::testing
