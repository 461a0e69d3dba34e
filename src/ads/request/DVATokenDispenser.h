#pragma once
// The signed-in user's token for ad requests. The desktop has no sign-in library, so there is no
// token unless an integrator installs a provider that can answer for the user.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brimvale::ads {

// Answers for the signed-in user; called on the thread that asks (the main thread for fetches),
// so it must answer quickly.
class DVATokenProvider {
public:
  virtual ~DVATokenProvider() = default;
  virtual std::optional<std::string> token() = 0;
  // The ad server said `token` is no longer good.
  virtual void refreshToken(const std::string& token) = 0;
};

class DVATokenDispenser {
public:
  static DVATokenDispenser& sharedInstance();

  // Null removes the provider.
  void setProvider(std::shared_ptr<DVATokenProvider> provider);
  // Nothing without a provider.
  std::optional<std::string> token();
  void refreshToken(const std::string& token);

private:
  std::shared_ptr<DVATokenProvider> provider() const;

  mutable std::mutex mutex_;
  std::shared_ptr<DVATokenProvider> provider_;
};

}  // namespace brimvale::ads
