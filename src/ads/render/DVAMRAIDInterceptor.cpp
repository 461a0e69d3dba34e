#include "ads/render/DVAMRAIDInterceptor.h"

#include <mutex>

namespace brimvale::ads {

namespace {
struct Settings {
  std::mutex lock;
  std::optional<std::string> banner, interstitial, expandedBanner;
  bool allowed = true;
};
Settings& settings() {
  static Settings s;
  return s;
}
void set(std::optional<std::string> Settings::*field, std::optional<std::string> value) {
  auto& s = settings();
  std::lock_guard guard(s.lock);
  s.*field = std::move(value);
}
std::optional<std::string> get(std::optional<std::string> Settings::*field) {
  auto& s = settings();
  std::lock_guard guard(s.lock);
  return s.*field;
}
}  // namespace

void DVAMRAIDInterceptor::setBannerImplementationPath(std::optional<std::string> path) { set(&Settings::banner, std::move(path)); }
void DVAMRAIDInterceptor::setInterstitialImplementationPath(std::optional<std::string> path) {
  set(&Settings::interstitial, std::move(path));
}
void DVAMRAIDInterceptor::setExpandedBannerImplementationPath(std::optional<std::string> path) {
  set(&Settings::expandedBanner, std::move(path));
}
std::optional<std::string> DVAMRAIDInterceptor::bannerImplementationPath() { return get(&Settings::banner); }
std::optional<std::string> DVAMRAIDInterceptor::interstitialImplementationPath() { return get(&Settings::interstitial); }
std::optional<std::string> DVAMRAIDInterceptor::expandedBannerImplementationPath() {
  return get(&Settings::expandedBanner);
}
void DVAMRAIDInterceptor::allow() {
  std::lock_guard guard(settings().lock);
  settings().allowed = true;
}
void DVAMRAIDInterceptor::disallow() {
  std::lock_guard guard(settings().lock);
  settings().allowed = false;
}
bool DVAMRAIDInterceptor::isAllowed() {
  std::lock_guard guard(settings().lock);
  return settings().allowed;
}

}  // namespace brimvale::ads
