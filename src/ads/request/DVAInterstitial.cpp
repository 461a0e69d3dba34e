#include "ads/request/DVAInterstitial.h"

namespace brimvale::ads {

void DVAInterstitial::presentFromRootViewController(uikit::ViewController&) {
  if (!isReady() || presentCount_ > 0) return;
  ++presentCount_;
}

}  // namespace brimvale::ads
