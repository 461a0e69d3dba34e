#pragma once
// Crash capture.
//
// In the dying process only async-signal-safe work is done: a fatal signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP) or an uncaught C++ exception writes a small crash record
// (the signal or exception, the running session, the application version, the stack addresses
// and the loaded images with their ELF build ids, prepared in advance) to a file opened in
// advance; the handler then restores the default action and raises the same signal again, so the
// process ends exactly as it would have without us (an uncaught exception ends in SIGABRT).
//
// At the next start the record becomes an error record of the reporting client ("BeaconCrashCatch"
// is posted with it), which the first report of that run carries.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

struct BeaconCrashRecord {
  std::string kind;                 // "signal" or "exception"
  std::string name;                 // "SIGSEGV", or the exception's type
  std::string reason;               // "Application received signal SIGSEGV", or the exception's text
  std::string session;              // the session that crashed
  std::string version;              // the application version at the time
  std::vector<std::string> frames;  // return addresses, "0x..."
  // The main executable's facts ("image_name", "image_base_address", "slide_address",
  // "binary_uuid", "cpu_arch"); empty when they could not be read.
  foundation::Dictionary image;
  std::vector<std::string> images;  // every loaded image: "name base build-id"
};

class BeaconCrash {
public:
  // The file this launch's crash record is written to: ".beacon_crash.<journal name>.log" in the
  // Caches folder.
  static std::filesystem::path recordPath(BeaconClient& client);
  // Reports the records left by earlier runs that are gone (posting "BeaconCrashCatch" with the
  // record's file as "crashFile": it is deleted once its error is journaled), then, when the
  // client is the process's own, installs the process-wide handlers.
  // The notification's sender is the client.
  static void install(BeaconClient& client);
  // True once for each record file that install() found in `client`'s cache folder in this
  // process: the only files a "BeaconCrashCatch" notification may make the client act on.
  static bool claimFoundRecord(const BeaconClient& client, const std::filesystem::path& file);
  // The handlers alone, writing to `recordFile`; false when the file cannot be opened.
  static bool installHandlers(const std::filesystem::path& recordFile);
  // Whether the handlers write a record (crash reporting is on); they still end the process
  // exactly as before either way.
  static void setCapturing(bool on);
  // What the handlers write with the record; kept in fixed buffers the handlers can read.
  static void noteSession(std::string_view sessionId);
  static void noteAppVersion(std::string_view version);
  // Reads the loaded images again (after libraries were loaded).
  static void refreshImages();

  // Reads a record; nullopt when there is none or it is not one.
  static std::optional<BeaconCrashRecord> readRecord(const std::filesystem::path& recordFile);
  // The error text of a record: the reason, a line "(null)", then "(" and the stack
  // text, itself "(" with one tab-indented line per frame and image, then ")".
  static std::string crashText(const BeaconCrashRecord& record);
  // Turns a crash text with its image facts into an error record of the client.
  static void saveCrashInfo(BeaconClient& client, const std::string& text, const foundation::Dictionary& info);
};

}  // namespace brimvale::analytics
