#pragma once
// Which rich-media implementation scripts ad pages get, as the core page's settings name them:
// one path on the ad host for banners, interstitials and expanded banners, and whether the
// scripts are served at all. Any thread.
#include <optional>
#include <string>

namespace brimvale::ads {

class DVAMRAIDInterceptor {
public:
  static void setBannerImplementationPath(std::optional<std::string> path);
  static void setInterstitialImplementationPath(std::optional<std::string> path);
  static void setExpandedBannerImplementationPath(std::optional<std::string> path);
  static std::optional<std::string> bannerImplementationPath();
  static std::optional<std::string> interstitialImplementationPath();
  static std::optional<std::string> expandedBannerImplementationPath();
  // Serving the scripts is allowed until the settings say otherwise.
  static void allow();
  static void disallow();
  static bool isAllowed();
};

}  // namespace brimvale::ads
