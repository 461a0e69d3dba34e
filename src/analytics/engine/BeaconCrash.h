#pragma once
// Crash capture. Fatal signals and uncaught C++ exceptions are written, from the dying process,
// as a small crash record to a file opened in advance; the process then dies with its original
// signal. The next launch turns the record into an error report.
#include <string>

#include "foundation/Value.h"

namespace brimvale::analytics {

class BeaconClient;

class BeaconCrash {
public:
  // Installs the process-wide handlers (again after they were taken down) and turns a crash
  // record left by an earlier run into an error record of this one.
  static void install(BeaconClient& client);
  // Records a crash text with its support information (the binary image facts) as an error.
  static void saveCrashInfo(BeaconClient& client, const std::string& text, const foundation::Dictionary& info);
};

}  // namespace brimvale::analytics
