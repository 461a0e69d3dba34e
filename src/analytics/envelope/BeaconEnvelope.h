#pragma once
// Builds envelopes: the encoded, deflated report (the entity), optionally encrypted, inside a
// BKEnvelope struct with the identifiers that let the reporting service check it, written to a
// pending file in the ".beacon" folder.
//
// Encryption (codex 1) is AES-128-CBC under a key cut from the installation signature, and that
// signature travels in the same envelope (field 3): it hides the report from a casual look at
// the bytes but protects nothing against anyone who has the envelope. Confidentiality on the way
// comes from the https upload; integrity of the file is only checked by the checksum, which
// anyone can recompute.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/model/BKTModel.h"

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics {

// What the envelope needs from the report builder.
class BeaconEntitySource {
public:
  virtual ~BeaconEntitySource() = default;
  // The encoded log, deflated; nullopt when there is none (an oversized log). Before returning
  // bytes it must call BeaconEnvelope::setLength() with the encoded length.
  virtual std::optional<Bytes> entityData() = 0;
  // The log's activation message, if it carried one, is now in a written envelope.
  virtual void setActivateMsgFlag() {}
  // A setting of the service's stamp ("codex", "bkid"), nullopt when absent.
  virtual std::optional<std::string> stampPropertyValueWithKey(const std::string&) { return std::nullopt; }
  // Encrypt when the stamp has no "codex".
  virtual bool encryptEnabled() { return false; }
  // The application key the client was started with ("appkey" of the identity file).
  virtual std::string appid() { return {}; }
};

class BeaconEnvelope {
public:
  using Bytes = analytics::Bytes;
  static constexpr const char* kVersion = "V1.0";
  // The key is the 16 bytes of the signature starting here.
  static constexpr std::size_t kKeyOffset = 8;

  struct Made {
    std::optional<Bytes> bytes;                 // the envelope, when there was an entity
    std::optional<std::filesystem::path> file;  // where it was written, only when it was
  };

  // `identity` stands for the vendor identifier and the shared device identifier.
  BeaconEnvelope(foundation::UserDefaults& defaults, BeaconEntitySource& source, std::string appKey,
                 std::string vendorId, std::string sharedUDID);
  // The process-wide builder over the standard user defaults, the source's application key at
  // creation (the envelope's address) and the device's identifiers. `source` must be set before the first call and live for the process.
  static BeaconEnvelope& sharedInstance(BeaconEntitySource* source = nullptr);

  // Builds, writes and returns the envelope (see Made); with a `holder`, the file is held back
  // for it (BeaconUtility::saveEnvelope()).
  Made makeEnvelopeData(const std::string& holder = {});
  // Fills the struct around the entity and encodes it; nullopt for no entity or when encoding
  // fails (printed as "Exception occurred: <text>, <extra>").
  std::optional<Bytes> toDataWithEntity(const std::optional<Bytes>& entity);

  void setLength(std::uint32_t length) { length_ = length; }
  void setTimestamp(std::uint32_t seconds) { timestamp_ = seconds; }
  std::uint32_t length() const { return length_; }
  std::uint32_t timestamp() const { return timestamp_; }
  std::uint32_t serialNum() const { return serialNum_; }
  const std::string& address() const { return address_; }
  const std::optional<std::array<std::uint8_t, 32>>& signature() const { return signature_; }
  const std::array<std::uint8_t, 32>& guid() const { return guid_; }
  const std::array<std::uint8_t, 16>& identityMD5() const { return identityMD5_; }
  const std::string& checksum() const { return checksum_; }
  const Bytes& envelopeData() const { return envelopeData_; }
  const BKEnvelope& enveloper() const { return *enveloper_; }

  // Steps, public for the report builder and tests.
  void buildSerialNum();
  void buildGUIDWithData(const std::optional<std::array<std::uint8_t, 32>>& seed);
  std::array<std::uint8_t, 32> mergeEntityAndIdentity() const;
  void setSignatureWithData(const std::array<std::uint8_t, 32>& signature);
  std::optional<std::array<std::uint8_t, 32>> fetchSignature() const;
  void generateChecksum();
  // Writes "exchangeIdentity.json" when it is missing or differs.
  void checkExchangeData();

private:
  foundation::UserDefaults& defaults_;
  BeaconEntitySource& source_;
  std::mutex mutex_;
  std::string address_;
  std::optional<std::array<std::uint8_t, 32>> signature_;
  std::array<std::uint8_t, 16> identityMD5_{};
  std::array<std::uint8_t, 16> entityMD5_{};
  std::array<std::uint8_t, 32> guid_{};
  std::string guidString_, signatureString_, checksum_;
  std::uint32_t serialNum_ = 0, timestamp_ = 0, length_ = 0;
  Bytes envelopeData_;
  std::shared_ptr<BKEnvelope> enveloper_;
};

}  // namespace brimvale::analytics
