// The live environment of the process-wide client.
#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/BKANUtil.h"
#include "analytics/device/SystemSources.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/envelope/BKANWorker.h"
#include "analytics/envelope/BeaconEnvelope.h"
#include "analytics/envelope/BeaconUtility.h"
#include "dispatch/Dispatch.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

namespace {

// Runs afresh on each call, since system() stores the function itself in env.facts and not a
// finished BeaconFacts. Every field is a plain read through BKANUtil or BKANProtocolData, with no
// cache kept here.
BeaconFacts systemFacts() {
  BeaconFacts f;
  f.deviceId = BKANUtil::sharedUDIDString();
  f.macAddress = BKANUtil::deviceMacAddressString();
  f.idfa = BKANUtil::idfa();
  f.idfv = BKANProtocolData::deviceIDVendorString();
  f.model = BKANProtocolData::deviceModelString();
  f.os = BKANProtocolData::osString();
  f.osVersion = BKANProtocolData::osVersionString();
  f.jailbroken = BKANProtocolData::isDeviceJailBreak();
  f.resolutionHeight = BKANUtil::resolutionHeight();
  f.resolutionWidth = BKANUtil::resolutionWidth();
  f.resolution = BKANProtocolData::resolutionString();
  f.timezone = BKANProtocolData::timezone();
  f.language = BKANProtocolData::languageString();
  f.country = BKANProtocolData::countryString();
  f.carrier = BKANProtocolData::carrierString();
  f.displayName = BKANProtocolData::appDisplayNameString();
  f.packageName = BKANProtocolData::appPackageNameString();
  f.bundleVersion = BKANProtocolData::appBundleVersionString();
  f.shortVersion = BKANProtocolData::appShortVersionString();
  return f;
}

// The envelope builder and the upload worker of the process, over the process-wide client.
class SystemEnvelopeStore final : public EnvelopeStore, public BeaconEntitySource {
public:
  // A serial queue runs one block at a time, so two upload runs started through this store never
  // overlap.
  SystemEnvelopeStore() : queue_("com.brimvale.beacon.send-log") {}

  std::vector<std::filesystem::path> envelopeFiles() override {
    std::vector<std::filesystem::path> files;
    for (auto& f : BeaconUtility::envelopeFiles()) files.emplace_back(f);
    return files;
  }

  // The builder pulls its entity from a source instead of taking it as an argument. The entity and
  // its length are therefore parked in pending_ and pendingLength_, and makeEnvelopeData() fetches
  // them back through entityData() on this same thread. The lock covers the whole exchange, so a
  // second caller can't swap the entity halfway.
  std::optional<std::filesystem::path> makeEnvelopeData(const std::optional<std::vector<std::uint8_t>>& entity,
                                                        std::uint32_t length, const std::string& holder) override {
    std::lock_guard lock(mutex_);
    pending_ = entity;
    pendingLength_ = length;
    auto made = envelope().makeEnvelopeData(holder);
    // Cleared so that a report is held only while its envelope is being made. The caller gets just
    // the path, which is nullopt when there was no entity, or when encoding or writing failed.
    pending_.reset();
    return made.file;
  }

  bool releaseEnvelope(const std::filesystem::path& held) override { return BeaconUtility::releaseEnvelope(held); }

  void discardHeldEnvelopes(const std::string& holder) override { BeaconUtility::discardHeldEnvelopes(holder); }

  std::vector<std::string> envelopeHolders() override { return BeaconUtility::envelopeHolders(); }

  std::vector<std::uint8_t> signature() override {
    std::lock_guard lock(mutex_);  // not while an envelope is being made
    // The signature in memory comes first, then the one in the user defaults. Before an
    // installation has either, the result is an empty vector.
    auto s = envelope().signature();
    if (!s) s = envelope().fetchSignature();
    if (!s) return {};
    return {s->begin(), s->end()};
  }

  // Returns once the run is queued; the posting itself happens later on queue_. The list is shared
  // with the worker, which removes entries as it goes.
  void upload(std::vector<std::filesystem::path> files, UploadHooks hooks) override {
    auto paths = std::make_shared<std::vector<std::string>>();
    for (auto& f : files) paths->push_back(f.string());
    // The block owns its own hooks and captures no pointer to the store. The delegate only refers
    // to those hooks, so it must stay local to the block. finished() is called after main()
    // returns, including when the run stopped early with files left over.
    queue_.async([paths, hooks = std::move(hooks)] {
      Delegate delegate(hooks);
      BKANWorker worker(paths, delegate);
      worker.main();
      hooks.finished();
    });
  }

  // BeaconEntitySource
  std::optional<Bytes> entityData() override {
    // The length must reach the builder before the bytes do, because it goes into the envelope's
    // length field and its checksum. This method takes no lock: makeEnvelopeData() already holds
    // mutex_, and locking a std::mutex twice on one thread is undefined.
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
    // The hook answers with a number, and anything but 0 counts as braking.
    bool brake() override { return hooks.brake() != 0; }
    bool verifyResponseData(const std::string& body) override { return hooks.verifyResponseData(body); }
    void saveIdLedger() override { hooks.saveIdLedger(); }
    void setLastPostDate() override { BeaconClient::shared().config.setLastPostDate(); }
    void incrementRequest(bool success, std::int32_t ms) override {
      BeaconClient::shared().config.incrementRequest(success, ms);
    }
    std::string appid() override { return BeaconClient::shared().app.appid().value_or(""); }
  };

  // The source is bound by the first sharedInstance() call of the process; on later calls the
  // argument has no effect.
  BeaconEnvelope& envelope() { return BeaconEnvelope::sharedInstance(this); }

  dispatch::SerialQueue queue_;
  std::mutex mutex_;
  std::optional<Bytes> pending_;
  std::uint32_t pendingLength_ = 0;
};

}  // namespace

BeaconEnvironment BeaconEnvironment::system() {
  BeaconEnvironment env;
  env.now = nowSeconds;
  env.random = random32;
  env.access = [] { return BKANProtocolData::accessString(); };
  env.defaults = &foundation::UserDefaults::standard();
  env.cacheDirectory = BeaconUtility::cacheDirectory();
  env.facts = systemFacts;
  env.envelopes = std::make_shared<SystemEnvelopeStore>();
  env.journalHeartbeat = 30;
  env.crashHandlers = true;
  return env;
}

}  // namespace brimvale::analytics
