#pragma once
// Files and folders of the reporting client, and the envelope's AES routine.
//
// Pending envelopes live in $XDG_CACHE_HOME/brimvale/<bundle identifier>/.beacon/, one file per
// envelope, named after the build time in milliseconds and ending in "_envelope.log".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/device/FileLock.h"

namespace brimvale::analytics {

class BeaconUtility {
public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr const char* kEnvelopeSuffix = "_envelope.log";

  static std::filesystem::path cacheDirectory();    // the application's cache folder
  static std::filesystem::path beaconDirectory();   // ".beacon" in it, created when missing
  static std::filesystem::path cacheFilePath();     // ".<bundle id>_beaconCache.plist"
  static std::filesystem::path bgCacheFilePath();   // ".<bundle id>_beaconbgCache.plist"
  static std::filesystem::path envelopeFilePath();  // ".<bundle id>_beacon_envelope.log"
  static std::filesystem::path exchangeIdentityPath();
  static std::filesystem::path generateEnvelopeFileNameWithTS(const std::string& ts);

  // Full paths of the visible entries of the ".beacon" folder whose names end in "_envelope.log".
  static std::vector<std::string> envelopeFiles();
  static std::vector<std::string> itemsInAbsDir(const std::filesystem::path& dir);
  // Oldest first: by whole seconds since creation (birth time where the file system keeps it,
  // else the last change), then by the millisecond stamp and sequence number in the name.
  static void sortFileWithCreatedTime(std::vector<std::string>& paths);

  static bool isExistAtPath(const std::filesystem::path& path);
  static bool makeAbsDir(const std::filesystem::path& dir);
  static void removeFile(const std::filesystem::path& path);  // errors ignored
  // Writes the bytes durably under `path` only when nothing exists there yet; false when
  // something does or the write fails. Never replaces an existing file, even when another
  // process writes the same name at the same moment.
  static bool saveDataInPath(const Bytes& data, const std::filesystem::path& path);
  // Writes a new envelope file named after `millis`; when that name is taken (two envelopes in
  // one millisecond), the next free "<millis>.N" name. The path written, or nullopt.
  // With a `holder`, the file is written held back under "<name>.<holder>.held", which no listing
  // shows, until releaseEnvelope() gives it its name.
  static std::optional<std::filesystem::path> saveEnvelope(const Bytes& data, std::int64_t millis,
                                                           const std::string& holder = {});
  // Gives a held envelope its name (the next free "<millis>.N" one when another process took
  // that name meanwhile) in one rename that never replaces a file; true when the envelope is
  // listed under that name alone (now or before: a missing held file, or one already linked under
  // its listed name whose held name is then removed, counts as released). Where the file system
  // has no such rename, a link then an unlink: false while the unlink fails.
  static bool releaseEnvelope(const std::filesystem::path& held);
  // Claims a listed envelope for posting, across processes: an exclusive lock on the file, held
  // by `claim` until it goes (or the process ends). False when another sender holds it or it is
  // gone. Where the file system would not lock it at all, that is said once and the envelope may
  // be posted unclaimed (true, `claim` not held): refused, it would never be sent.
  static bool claimEnvelope(const std::filesystem::path& path, FileLock& claim);
  // Deletes the envelopes still held for `holder`.
  static void discardHeldEnvelopes(const std::string& holder);
  // The holders of the envelopes held back now.
  static std::vector<std::string> envelopeHolders();
  static double durationNowWith1970TimeInterval(double seconds);

  // AES-128-CBC with PKCS#7 padding over a fixed initialisation vector; nullopt on failure.
  static std::optional<Bytes> AES128EncryptData(const Bytes& data, const Bytes& key);
  static std::optional<Bytes> AES128DecryptData(const Bytes& data, const Bytes& key);
  static const Bytes& initialisationVector();
};

}  // namespace brimvale::analytics
