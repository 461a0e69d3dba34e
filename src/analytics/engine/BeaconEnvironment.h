#pragma once
// What the reporting client takes from the outside world, gathered in one place so that tests
// can drive every branch: the clock, the random source, whether the network is present, the
// store of persistent values, the Caches folder, the device and application facts, the timer
// for delayed uploads, and the envelope files with their upload.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics {

// Device and application facts as the report and the cache header carry them.
struct BeaconFacts {
  std::string deviceId;  // the shared device identifier
  std::string macAddress;
  std::string idfa;
  std::string idfv;
  std::string model;
  std::string os;
  std::string osVersion;
  bool jailbroken = false;
  std::int32_t resolutionHeight = 0;
  std::int32_t resolutionWidth = 0;
  std::string resolution;     // e.g. "800 x 1280", height first
  std::int32_t timezone = 0;  // whole hours from GMT
  std::string language;
  std::string country;
  std::string carrier;
  std::string displayName;
  std::string packageName;
  std::string bundleVersion;  // CFBundleVersion
  std::string shortVersion;   // CFBundleShortVersionString
};

// The envelope files and their upload, as the send scheduler needs them.
class EnvelopeStore {
public:
  virtual ~EnvelopeStore() = default;
  // Paths of the pending envelope files, in the order the file system lists them.
  virtual std::vector<std::filesystem::path> envelopeFiles() = 0;
  // Wraps one deflated report (whose encoded length before compression is `length`) into an
  // envelope file held back for `holder`: written in full but neither listed nor uploaded until
  // releaseEnvelope(). Returns the held file, or nullopt when none was written. Without a report
  // (it was too large) no file is written, but the attempt still counts: the serial number grows
  // and the identity file is brought up to date.
  virtual std::optional<std::filesystem::path> makeEnvelopeData(const std::optional<std::vector<std::uint8_t>>& entity,
                                                                std::uint32_t length, const std::string& holder) = 0;
  // Gives a held envelope its listed name; true when it has it (now or before).
  virtual bool releaseEnvelope(const std::filesystem::path& held) = 0;
  // Deletes the envelopes still held for `holder`.
  virtual void discardHeldEnvelopes(const std::string& holder) = 0;
  // The holders of the envelopes held back now.
  virtual std::vector<std::string> envelopeHolders() = 0;
  // The installation signature (32 bytes), empty before the first envelope.
  virtual std::vector<std::uint8_t> signature() = 0;

  // What an upload tells the client while it runs (called on the upload thread).
  struct UploadHooks {
    std::function<bool(std::string_view reply)> verifyResponseData;  // true: resp_code 1
    std::function<void()> saveIdLedger;
    std::function<std::uint32_t()> brake;
    std::function<void()> finished;  // always called once, last
  };
  // Posts `files` (oldest first) one after the other on the upload queue.
  virtual void upload(std::vector<std::filesystem::path> files, UploadHooks hooks) = 0;
};

struct BeaconEnvironment {
  // Seconds since 1970.
  std::function<double()> now;
  // A uniform 32-bit random number.
  std::function<std::uint32_t()> random;
  // The network access type: "WiFi", "CellNetwork", or "" when there is no network.
  std::function<std::string()> access;
  // Runs `block` on the main thread after `seconds`.
  std::function<void(double seconds, std::function<void()> block)> after;
  // The persistent values (not owned).
  foundation::UserDefaults* defaults = nullptr;
  // The Caches folder, where the record cache file lives.
  std::filesystem::path cacheDirectory;
  // Read once, when the first report is built.
  std::function<BeaconFacts()> facts;
  std::shared_ptr<EnvelopeStore> envelopes;
  // Seconds between the notes that the running session is alive in the record journal (what a
  // session killed without warning is reported to have lasted); 0: none.
  double journalHeartbeat = 0;
  // Whether turning crash reporting on installs the process-wide crash handlers.
  bool crashHandlers = false;

  // The live environment: system clock, system random source, the device's network, the
  // standard user defaults, $XDG_CACHE_HOME/brimvale, the device facts and the envelope store.
  static BeaconEnvironment system();
};

}  // namespace brimvale::analytics
