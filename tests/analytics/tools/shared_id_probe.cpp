// Prints the shared device identifier computed with the given user-defaults file and slot folder:
//   analytics_shared_id_probe DEFAULTS_FILE SLOTS_FOLDER
// The tests start several of these at once to check that separate processes agree.
#include <iostream>

#include "analytics/device/BKANSharedUDID.h"
#include "foundation/UserDefaults.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: analytics_shared_id_probe DEFAULTS_FILE SLOTS_FOLDER\n";
    return 2;
  }
  brimvale::foundation::UserDefaults defaults(argv[1]);
  brimvale::analytics::BKANSharedUDID::setStorage(&defaults, std::filesystem::path(argv[2]));
  std::cout << brimvale::analytics::BKANSharedUDID::value() << std::endl;
  return 0;
}
