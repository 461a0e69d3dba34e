/*
 * Forwards static calls to the modules that do the work: device facts to BKANProtocolData, the
 * shared identifier to BKANSharedUDID, JSON and text digests to BKANUtils, compression to
 * BKANDeflated. What it adds itself is the session identifier, fallbacks for facts that cannot be
 * had, and a length cut that respects UTF-8. It keeps no state of its own, so its calls need no
 * set order.
 */
#include "analytics/device/BKANUtil.h"

#include <cstdio>

#include "analytics/device/BKANProtocolData.h"
#include "analytics/device/BKANSharedUDID.h"
#include "analytics/device/BKANUtils.h"
#include "analytics/device/SystemSources.h"
#include "analytics/engine/BeaconClient.h"
#include "analytics/envelope/BKANDeflated.h"
#include "analytics/log/BKLog.h"
#include "crypto/Crypto.h"
#include "foundation/Text.h"
#include "foundation/Url.h"

namespace brimvale::analytics {

std::string BKANUtil::dateString() { return BKANProtocolData::dateString(); }
std::string BKANUtil::timeString() { return BKANProtocolData::timeString(); }
std::string BKANUtil::deviceModelString() { return BKANProtocolData::deviceModelString(); }
std::string BKANUtil::osString() { return BKANProtocolData::osString(); }
std::string BKANUtil::osVersionString() { return BKANProtocolData::osVersionString(); }
std::string BKANUtil::resolutionString() { return BKANProtocolData::resolutionString(); }
// 0 stands for an unknown screen size, as in resolutionWidth.
std::int32_t BKANUtil::resolutionHeight() {
  auto s = BKANProtocolData::screenSize();
  return s ? s->second : 0;
}
std::int32_t BKANUtil::resolutionWidth() {
  auto s = BKANProtocolData::screenSize();
  return s ? s->first : 0;
}
bool BKANUtil::isDeviceJailBreak() { return BKANProtocolData::isDeviceJailBreak(); }
std::string BKANUtil::deviceJailBreakString() { return BKANProtocolData::deviceJailBreakString(); }
bool BKANUtil::isPad() { return BKANProtocolData::isPad(); }
std::string BKANUtil::accessString() { return BKANProtocolData::accessString(); }
std::string BKANUtil::carrierString() { return BKANProtocolData::carrierString(); }
std::string BKANUtil::countryString() { return BKANProtocolData::countryString(); }
std::string BKANUtil::languageString() { return BKANProtocolData::languageString(); }
std::string BKANUtil::timezoneString() { return BKANProtocolData::timezoneString(); }
std::int32_t BKANUtil::timezone() { return BKANProtocolData::timezone(); }
std::string BKANUtil::appPackageNameString() { return BKANProtocolData::appPackageNameString(); }
std::string BKANUtil::appDisplayNameString() { return BKANProtocolData::appDisplayNameString(); }
std::string BKANUtil::appShortVersionString() { return BKANProtocolData::appShortVersionString(); }

std::string BKANUtil::appVersionString() { return BeaconClient::shared().app.appVersion(); }

std::string BKANUtil::sharedUDIDString() {
  // An exception derived from std::exception is logged and ends here, so the caller needs no
  // handler for it.
  try {
    return BKANSharedUDID::value();
  } catch (const std::exception& e) {
    bklog::exceptionOccurred(e.what());
    return "";
  }
}

std::string BKANUtil::idfv() { return BKANProtocolData::deviceIDVendorString(); }

std::string BKANUtil::sessionId(const std::string& appKey) {
  const double now = nowSeconds();
  // Drawn in its own statement because C++ leaves the order of evaluating arguments open; with
  // both random32() calls in the argument list, first and second could swap.
  const std::uint32_t first = random32();
  return sessionIdWith(now, appKey, first, random32());
}

std::string BKANUtil::sessionIdWith(double now, const std::string& appKey, std::uint32_t first,
                                    std::uint32_t second) {
  char head[64];
  std::snprintf(head, sizeof head, "%f", now);
  // There are no separators: now 1700000000.5, key "k", 7 and 9 hash the text
  // "1700000000.500000k79". md5Value stops at a NUL, so one inside appKey would leave the random
  // numbers out.
  return BKANUtils::md5Value(head + appKey + std::to_string(first) + std::to_string(second));
}

// Stops at the first NUL, while md5BytesWithString passes on the whole view and returns the raw
// digest bytes.
std::string BKANUtil::md5(const std::string& text) { return BKANUtils::md5Value(text); }

BKANUtil::Bytes BKANUtil::md5BytesWithString(std::string_view text) { return crypto::md5(text); }

BKANUtil::Bytes BKANUtil::md5DataWithData(const Bytes& data) { return crypto::md5(crypto::ByteView(data)); }

std::string BKANUtil::bytesToHexString(const std::uint8_t* bytes, long length) {
  // Tested before the cast, which would turn a negative length into a huge size; bytes is not read
  // in this case.
  if (length < 1) return "";
  return crypto::hex(crypto::ByteView(bytes, static_cast<std::size_t>(length)));
}

std::string BKANUtil::sha1WithData(const Bytes& data) { return crypto::hex(crypto::sha1(crypto::ByteView(data))); }

std::string BKANUtil::sha1WithString(std::string_view text) { return crypto::hex(crypto::sha1(text)); }

bool BKANUtil::isEmptyString(const std::optional<std::string>& text) {
  return !text || foundation::text::trimWhitespace(*text).empty();
}

std::string BKANUtil::getStringBytesLength(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // The size test above makes text[cut] valid. For "aé" (61 C3 A9) and a limit of 2, text[2] is
  // the continuation byte A9, so cut goes back to 1, where C3 starts a character, and the result
  // is "a".
  std::size_t cut = bytes;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Happens with a limit of 0 or a first character wider than the limit. The result is then longer
  // than bytes, so callers cannot take the limit as a hard bound.
  if (cut == 0) return text;
  return text.substr(0, cut);
}

std::string BKANUtil::urlEncode(std::string_view text) { return foundation::percentEncode(text); }

std::optional<std::string> BKANUtil::JSONFragment(const foundation::Value& value) {
  return BKANUtils::JSONFragment(value);
}

std::optional<foundation::Value> BKANUtil::JSONValue(std::optional<std::string_view> text) {
  return BKANUtils::JSONValue(text);
}

std::optional<BKANUtil::Bytes> BKANUtil::deflatedData(std::string_view source) {
  return BKANDeflated::deflatedData(source);
}

std::optional<BKANUtil::Bytes> BKANUtil::deflatedDataPrefixedWith(std::string_view prefix, int level,
                                                                  std::string_view source) {
  return BKANDeflated::deflatedDataPrefixedWith(prefix, level, source);
}

}  // namespace brimvale::analytics
