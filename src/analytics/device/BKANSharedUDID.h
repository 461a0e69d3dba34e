#pragma once
// The shared device identifier: 40 lower-case hexadecimal characters that every game hosted by
// Brimvale under this user account agrees on.
//
// Each game keeps a local record in its user defaults ("SharedUDID") and claims one of 100 shared
// slots, files named "org.SharedUDID.slot.0" ... "org.SharedUDID.slot.99" in
// $XDG_DATA_HOME/brimvale/shared-id/, each holding one game's record as a JSON object. A game
// without a record of its own takes the value most slots hold, or makes a fresh one. The whole
// computation runs under an exclusive lock on that folder's ".lock" file, so two games starting
// together cannot both make a fresh value.
#include <filesystem>
#include <optional>
#include <string>

namespace brimvale::foundation {
class UserDefaults;
}

namespace brimvale::analytics {

class BKANSharedUDID {
public:
  struct Error {
    std::string domain = "org.SharedUDID";
    int code = 0;
    std::string description;
  };

  static constexpr const char* kSlotPrefix = "org.SharedUDID.slot.";
  static constexpr int kSlotCount = 100;

  static std::string value() { return valueWithError(nullptr); }
  // Code 0: retrieved (or "SharedUDID in cache from first call"); 1: this game opted out (the
  // value is forty "0"); 2: the local record disagrees with the value most slots hold.
  static std::string valueWithError(Error* error);
  // Records the opt-out state in the local record and forgets the cached value.
  static void setOptOut(bool optOut);
  // A new value: MD5 of a new UUID (32 hex digits) and 8 hex digits of a random number.
  static std::string generateFreshSharedUDID();

  // Where the records live; by default the standard user defaults and the folder above. Also
  // clears the cached value. For tests and tools.
  static void setStorage(foundation::UserDefaults* defaults, std::optional<std::filesystem::path> slotsFolder);
  static std::filesystem::path slotsFolder();
  static void clearCache();
};

}  // namespace brimvale::analytics
