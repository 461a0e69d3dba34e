#include "ads/request/DVATokenDispenser.h"

namespace brimvale::ads {

DVATokenDispenser& DVATokenDispenser::sharedInstance() {
  static DVATokenDispenser* instance = new DVATokenDispenser;
  return *instance;
}

void DVATokenDispenser::setProvider(std::shared_ptr<DVATokenProvider> provider) {
  std::lock_guard lock(mutex_);
  provider_ = std::move(provider);
}

std::shared_ptr<DVATokenProvider> DVATokenDispenser::provider() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

std::optional<std::string> DVATokenDispenser::token() {
  // Asked outside the lock: a provider may take its time or call back in.
  auto p = provider();
  return p ? p->token() : std::nullopt;
}

void DVATokenDispenser::refreshToken(const std::string& token) {
  if (auto p = provider()) p->refreshToken(token);
}

}  // namespace brimvale::ads
