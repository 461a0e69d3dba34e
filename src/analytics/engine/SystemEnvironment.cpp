// The live environment of the process-wide client.
#include <sys/random.h>

#include <chrono>

#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/BKANUtil.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/envelope/BKANWorker.h"
#include "analytics/envelope/BeaconEnvelope.h"
#include "analytics/envelope/BeaconUtility.h"
#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

namespace {

double systemNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::uint32_t systemRandom() {
  std::uint32_t r = 0;
  while (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
  }
  return r;
}

BeaconFacts systemFacts() {
  BeaconFacts f;
  f.deviceId = BKANUtil::sharedUDIDString();
  f.macAddress = BKANUtil::deviceMacAddressString();
  f.idfa = BKANUtil::idfa();
  f.idfv = BKANUtil::idfv();
  f.model = BKANUtil::deviceModelString();
  f.os = BKANUtil::osString();
  f.osVersion = BKANUtil::osVersionString();
  f.jailbroken = BKANUtil::isDeviceJailBreak();
  f.resolutionHeight = BKANUtil::resolutionHeight();
  f.resolutionWidth = BKANUtil::resolutionWidth();
  f.resolution = BKANUtil::resolutionString();
  f.timezone = BKANUtil::timezone();
  f.language = BKANUtil::languageString();
  f.country = BKANUtil::countryString();
  f.carrier = BKANUtil::carrierString();
  f.displayName = BKANUtil::appDisplayNameString();
  f.packageName = BKANUtil::appPackageNameString();
  f.bundleVersion = BKANProtocolData::appBundleVersionString();
  f.shortVersion = BKANUtil::appShortVersionString();
  return f;
}

// The envelope builder and the upload worker of the process, over the process-wide client.
class SystemEnvelopeStore final : public EnvelopeStore, public BeaconEntitySource {
public:
  SystemEnvelopeStore() : queue_("com.brimvale.beacon.send-log") {}

  std::vector<std::filesystem::path> envelopeFiles() override {
    std::vector<std::filesystem::path> files;
    for (auto& f : BeaconUtility::envelopeFiles()) files.emplace_back(f);
    return files;
  }

  bool makeEnvelopeData(const std::optional<std::vector<std::uint8_t>>& entity, std::uint32_t length) override {
    std::lock_guard lock(mutex_);
    pending_ = entity;
    pendingLength_ = length;
    auto made = envelope().makeEnvelopeData();
    pending_.reset();
    return made.file.has_value();
  }

  std::vector<std::uint8_t> signature() override {
    std::lock_guard lock(mutex_);  // not while an envelope is being made
    auto s = envelope().signature();
    if (!s) s = envelope().fetchSignature();
    if (!s) return {};
    return {s->begin(), s->end()};
  }

  void upload(std::vector<std::filesystem::path> files, UploadHooks hooks) override {
    auto paths = std::make_shared<std::vector<std::string>>();
    for (auto& f : files) paths->push_back(f.string());
    queue_.async([paths, hooks = std::move(hooks)] {
      Delegate delegate(hooks);
      BKANWorker worker(paths, delegate);
      worker.main();
      hooks.finished();
    });
  }

  // BeaconEntitySource
  std::optional<Bytes> entityData() override {
    if (pending_) envelope().setLength(pendingLength_);
    return pending_;
  }
  std::optional<std::string> stampPropertyValueWithKey(const std::string& key) override {
    return stampValueWithKey(BeaconClient::shared().config, key);
  }
  bool encryptEnabled() override { return BeaconClient::shared().app.encryptEnabled(); }
  std::string appid() override { return BeaconClient::shared().app.appid().value_or(""); }

private:
  struct Delegate final : BKANWorkerDelegate {
    explicit Delegate(const UploadHooks& h) : hooks(h) {}
    const UploadHooks& hooks;
    bool backgroundTaskEnabled() override { return BeaconClient::shared().app.backgroundTaskEnabled(); }
    bool appInBackGround() override { return BeaconClient::shared().session.appInBackGround(); }
    bool brake() override { return hooks.brake() != 0; }
    bool verifyResponseData(const std::string& body) override { return hooks.verifyResponseData(body); }
    void saveIdLedger() override { hooks.saveIdLedger(); }
    void setLastPostDate() override { BeaconClient::shared().config.setLastPostDate(); }
    void incrementRequest(bool success, std::int32_t ms) override {
      BeaconClient::shared().config.incrementRequest(success, ms);
    }
    std::string appid() override { return BeaconClient::shared().app.appid().value_or(""); }
  };

  BeaconEnvelope& envelope() { return BeaconEnvelope::sharedInstance(this); }

  dispatch::SerialQueue queue_;
  std::mutex mutex_;
  std::optional<Bytes> pending_;
  std::uint32_t pendingLength_ = 0;
};

}  // namespace

BeaconEnvironment BeaconEnvironment::system() {
  BeaconEnvironment env;
  env.now = systemNow;
  env.random = systemRandom;
  env.access = [] { return BKANUtil::accessString(); };
  env.defaults = &foundation::UserDefaults::standard();
  env.cacheDirectory = BeaconUtility::cacheDirectory();
  env.facts = systemFacts;
  env.envelopes = std::make_shared<SystemEnvelopeStore>();
  env.journalHeartbeat = 30;
  env.crashHandlers = true;
  return env;
}

}  // namespace brimvale::analytics
