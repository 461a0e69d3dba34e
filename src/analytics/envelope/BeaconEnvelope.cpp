/*
 * Turns a report into a numbered, signed envelope and keeps the identifiers that persist between
 * envelopes. makeEnvelopeData() drives the work: it fetches the entity, fixes the time, has
 * toDataWithEntity() fill and encode the struct, saves the file, then advances the stored serial
 * number and refreshes the identity file. The steps pass their results through members, so order
 * matters: the length, timestamp and entity digest must be set before the GUID and checksum are
 * computed. The signature and serial number live in the user defaults, while one BKEnvelope is
 * reused for all envelopes of a builder.
 */
#include "analytics/envelope/BeaconEnvelope.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "analytics/device/BKANUtil.h"
#include "analytics/device/SystemSources.h"
#include "analytics/envelope/BeaconSettings.h"
#include "analytics/envelope/BeaconUtility.h"
#include "analytics/log/BKLog.h"
#include "analytics/model/BKTSerialization.h"
#include "crypto/Crypto.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

namespace brimvale::analytics {

namespace {

constexpr const char* kSignatureKey = "bkSignature";
constexpr const char* kSerialKey = "bkSerialNum";

// Input shorter than N is padded with zeros at the end, and longer input is cut.
template <std::size_t N> std::array<std::uint8_t, N> toArray(const crypto::Bytes& b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// `exists` tells a file that can't be opened from an empty one, since both give an empty string.
std::string readFile(const std::filesystem::path& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The identity digest is computed once and goes into every GUID this builder makes. signature_
// stays empty on a new installation until the first entity is processed.
BeaconEnvelope::BeaconEnvelope(foundation::UserDefaults& defaults, BeaconEntitySource& source, std::string appKey,
                               std::string vendorId, std::string sharedUDID)
    : defaults_(defaults), source_(source), address_(std::move(appKey)) {
  identityMD5_ = toArray<16>(crypto::md5(vendorId + sharedUDID));
  signature_ = fetchSignature();
  enveloper_ = std::make_shared<BKEnvelope>();
  enveloper_->setVersion(std::string(kVersion));
  enveloper_->setAddress(address_);
}

BeaconEnvelope& BeaconEnvelope::sharedInstance(BeaconEntitySource* source) {
  // The static initializer runs once, even with several threads calling, so the first call decides
  // the source for good. The instance is never deleted, which keeps the returned reference valid
  // during process exit.
  static BeaconEnvelope* instance = [source] {
    struct NoEntity : BeaconEntitySource {
      std::optional<Bytes> entityData() override { return std::nullopt; }
    };
    static NoEntity none;
    BeaconEntitySource& from = source ? *source : none;
    return new BeaconEnvelope(foundation::UserDefaults::standard(), from, from.appid(),
                              BKANUtil::idfv(), BKANUtil::sharedUDIDString());
  }();
  return *instance;
}

// A stored value that isn't exactly 32 bytes counts as absent, so the next envelope creates a new
// signature.
std::optional<std::array<std::uint8_t, 32>> BeaconEnvelope::fetchSignature() const {
  auto stored = defaults_.data(kSignatureKey);
  if (!stored || stored->size() != 32) return std::nullopt;
  return toArray<32>(*stored);
}

// The member is always replaced, but the user defaults are written only when they hold no valid
// signature.
void BeaconEnvelope::setSignatureWithData(const std::array<std::uint8_t, 32>& signature) {
  signature_ = signature;
  if (!fetchSignature()) {
    defaults_.set(kSignatureKey, foundation::Value(foundation::Data(signature.begin(), signature.end())));
    defaults_.synchronize();
  }
}

void BeaconEnvelope::buildSerialNum() {
  std::lock_guard lock(mutex_);
  auto stored = defaults_.object(kSerialKey);
  // Asking for the object first separates a missing key, which starts the numbering at 1, from a
  // stored number.
  if (stored) {
    serialNum_ = static_cast<std::uint32_t>(defaults_.integer(kSerialKey));
  } else {
    serialNum_ = 1;
    defaults_.set(kSerialKey, foundation::Value(1));
    defaults_.synchronize();
  }
  enveloper_->setSerial_num(static_cast<std::int32_t>(serialNum_));
}

// Even positions take the entity's digest and odd positions the identity's, so both 16-byte
// digests fit whole into the 32 bytes.
std::array<std::uint8_t, 32> BeaconEnvelope::mergeEntityAndIdentity() const {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t k = 0; k < 16; ++k) {
    out[2 * k] = entityMD5_[k];
    out[2 * k + 1] = identityMD5_[k];
  }
  return out;
}

// Bytes 0, 1, 30 and 31 come from the seed, or are 0 without one; then the timestamp is XORed over
// all 32 bytes, lowest byte first. With no seed and timestamp 0x01020304, those four bytes become
// 04, 03, 02 and 01. entityMD5_ and timestamp_ must already be current.
void BeaconEnvelope::buildGUIDWithData(const std::optional<std::array<std::uint8_t, 32>>& seed) {
  auto g = mergeEntityAndIdentity();
  for (std::size_t i : {0u, 1u, 30u, 31u}) g[i] = seed ? (*seed)[i] : 0;
  for (std::size_t i = 0; i < 32; ++i) g[i] ^= static_cast<std::uint8_t>(timestamp_ >> (8 * (i % 4)));
  guid_ = g;
}

void BeaconEnvelope::generateChecksum() {
  char numbers[64];
  // The numbers are joined without separators: serial 7, time 1700000000 and length 512 give
  // "71700000000512". They are printed signed, matching the 32-bit signed fields of the struct.
  // Both hex strings must be set before this runs.
  std::snprintf(numbers, sizeof numbers, "%d%d%d", static_cast<std::int32_t>(serialNum_),
                static_cast<std::int32_t>(timestamp_), static_cast<std::int32_t>(length_));
  const std::string text = signatureString_ + numbers + guidString_;
  checksum_ = crypto::hex(crypto::md5(text));
}

std::optional<Bytes> BeaconEnvelope::toDataWithEntity(const std::optional<Bytes>& entityIn) {
  if (!entityIn) return std::nullopt;
  Bytes entity = *entityIn;
  buildSerialNum();
  entityMD5_ = toArray<16>(crypto::md5(crypto::ByteView(entity)));

  // The stored signature is read again for each envelope and wins over the one in memory.
  if (auto stored = fetchSignature()) {
    signature_ = stored;
    buildGUIDWithData(signature_);
  } else {
    // The first envelope of an installation fixes the signature for good.
    buildGUIDWithData(std::nullopt);
    // The GUID built without a seed becomes the signature, and the GUID is then rebuilt with that
    // signature as its seed. As the timestamp hasn't changed, the XOR cancels out and bytes 0, 1,
    // 30 and 31 of this first envelope's GUID are 0.
    setSignatureWithData(guid_);
    buildGUIDWithData(signature_);
  }

  bool encrypt;
  if (auto codex = source_.stampPropertyValueWithKey("codex"))
    encrypt = *codex == "1";
  else
    encrypt = source_.encryptEnabled();
  if (encrypt) {
    // Takes signature bytes 8 to 23.
    Bytes key(signature_->begin() + kKeyOffset, signature_->begin() + kKeyOffset + 16);
    auto sealed = BeaconUtility::AES128EncryptData(entity, key);
    if (!sealed) return std::nullopt;
    entity = std::move(*sealed);
    // The GUID must describe the bytes actually sent, so the digest is taken again over the
    // encrypted entity and the GUID rebuilt from it.
    entityMD5_ = toArray<16>(crypto::md5(crypto::ByteView(entity)));
    buildGUIDWithData(signature_);
    enveloper_->setCodex(1);
  } else {
    // Written explicitly because the struct is reused: a 1 left by an earlier encrypted envelope
    // would otherwise remain.
    enveloper_->setCodex(0);
  }

  enveloper_->setEntity(BKTBinary{std::move(entity)});
  guidString_ = crypto::hex(guid_);
  enveloper_->setGuid(guidString_);
  // This is the encoded length before deflating, handed over through setLength(), and not the size
  // of the entity stored above.
  enveloper_->setLength(static_cast<std::int32_t>(length_));
  enveloper_->setTs_secs(static_cast<std::int32_t>(timestamp_));
  signatureString_ = crypto::hex(*signature_);
  enveloper_->setSignature(signatureString_);
  generateChecksum();
  enveloper_->setChecksum(checksum_);

  try {
    std::string bytes = serialize(*enveloper_);
    envelopeData_.assign(bytes.begin(), bytes.end());
    return envelopeData_;
  } catch (const std::exception& e) {
    bklog::exceptionOccurred(e.what());
    return std::nullopt;
  }
}

BeaconEnvelope::Made BeaconEnvelope::makeEnvelopeData(const std::string& holder) {
  Made made;
  // Comes first because the source calls setLength() while handing over the entity. The clock is
  // then read once, so the timestamp and the time given to saveEnvelope() agree.
  auto entity = source_.entityData();
  const std::int64_t now = nowMillis();
  timestamp_ = static_cast<std::uint32_t>(now / 1000);
  made.bytes = toDataWithEntity(entity);
  if (made.bytes) {
    made.file = BeaconUtility::saveEnvelope(*made.bytes, now, holder);
    if (made.file)
      source_.setActivateMsgFlag();
    else
      bklog::log("envelope could not be written");
  }
  {
    // Locked only here, after toDataWithEntity() has returned, because buildSerialNum() takes the
    // same non-recursive mutex. The number advances even when no envelope was made or written, so
    // gaps in the sequence are normal.
    std::lock_guard lock(mutex_);
    defaults_.set(kSerialKey, foundation::Value(defaults_.integer(kSerialKey) + 1));
    defaults_.synchronize();
  }
  checkExchangeData();
  return made;
}

void BeaconEnvelope::checkExchangeData() {
  // Until an envelope has set the struct's signature there is nothing to tell.
  const auto& signatureText = enveloper_->signature();
  if (!signatureText || !signature_) return;
  foundation::Dictionary identity;
  identity["appkey"] = foundation::Value(source_.appid());
  if (auto bkid = source_.stampPropertyValueWithKey("bkid"); bkid && !bkid->empty())
    identity["bkid"] = foundation::Value(*bkid);
  identity["signature"] = foundation::Value(*signatureText);
  // Covers signature bytes 2 to 17, hashed as hex text and not as raw bytes.
  identity["checksum"] = foundation::Value(BKANUtil::md5(crypto::hex(crypto::ByteView(signature_->data() + 2, 16))));
  auto json = BKANUtil::JSONFragment(foundation::Value(identity));
  if (!json) return;
  const auto path = BeaconUtility::exchangeIdentityPath();
  bool exists = false;
  // readFile() is the left operand, so `exists` is already set when it is tested. An unchanged
  // file isn't written again.
  if (readFile(path, exists) == *json && exists) return;
  foundation::paths::writeFileAtomically(path, *json);
}

}  // namespace brimvale::analytics
