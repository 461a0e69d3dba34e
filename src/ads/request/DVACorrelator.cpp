#include "ads/request/DVACorrelator.h"

#include <mutex>
#include <random>

namespace brimvale::ads {

std::uint32_t DVACorrelator::draw() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> uniform(0, 0xFFFFFFFDu - 1);
  std::lock_guard lock(mutex);
  return uniform(engine) + 2;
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
