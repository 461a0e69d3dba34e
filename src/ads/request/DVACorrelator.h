#pragma once
// A correlation number shared by the ad requests of one page view: drawn at random in
// 2 ... 0xFFFFFFFE (never 0 or 1), redrawn by reset(). Any thread.
#include <cstdint>

#include "dispatch/Dispatch.h"

namespace brimvale::ads {

class DVACorrelator {
public:
  DVACorrelator();
  std::uint32_t correlationID();
  // Draws a new number (asynchronously; a later correlationID() sees it).
  void reset();

  // One draw: r + 2 for r uniform in 0 ... 0xFFFFFFFC.
  static std::uint32_t draw();

private:
  std::uint32_t correlationID_ = 0;  // on lockQueue_
  dispatch::SerialQueue lockQueue_{"com.deviri.daraz.correlator"};
};

}  // namespace brimvale::ads
