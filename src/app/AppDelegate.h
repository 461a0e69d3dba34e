#pragma once
// Starts usage reporting and the online parameters at launch; nothing else.
#include <string>

#include "uikit/Application.h"

namespace brimvale::app {

class AppDelegate : public uikit::ApplicationDelegate {
public:
  bool didFinishLaunching() override;
  // The analytics application key: Info.plist "BrimvaleAppKey" (BRIMVALE_APP_KEY overrides).
  static std::string appKey();
};

}  // namespace brimvale::app
