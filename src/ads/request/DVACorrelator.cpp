/*
 * Keeps one random number behind a serial queue, so reads and redraws never overlap and a read
 * sees the resets queued before it.
 */
#include "ads/request/DVACorrelator.h"

#include "foundation/Random.h"

namespace brimvale::ads {

std::uint32_t DVACorrelator::draw() {
  return static_cast<std::uint32_t>(foundation::randomInRange(2, 0xFFFFFFFEu));
}

DVACorrelator::DVACorrelator() : correlationID_(draw()) {}

std::uint32_t DVACorrelator::correlationID() {
  std::uint32_t id = 0;
  lockQueue_.sync([&] { id = correlationID_; });
  return id;
}

void DVACorrelator::reset() {
  lockQueue_.async([this] { correlationID_ = draw(); });
}

}  // namespace brimvale::ads
