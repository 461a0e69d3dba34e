#pragma once
// Which view shows the ad at a URL: the ad view registers its URL, the request interceptor of
// the rendering side asks. URLs are compared in their canonical form (below), so one ad URL
// with or without a fragment or a trailing slash finds the same view. Views are held weakly: a
// view that is gone is simply not found. Thread-safe.
#include <memory>
#include <optional>
#include <string>

#include "uikit/View.h"

namespace brimvale::ads {

class DVAAdURLStash {
public:
  static void addForView(const std::string& url, const std::shared_ptr<uikit::View>& view);
  static void remove(const std::string& url);
  // Null when no live view is stashed for the URL.
  static std::shared_ptr<uikit::View> viewForURL(const std::string& url);
  static bool hasStashedURLs();
  // Nothing stays nothing; a URL with an explicit port, without a host or that does not parse is
  // kept as it is. Otherwise every occurrence of the host gains ":80", the text is cut at its
  // last "#", and one trailing "/" goes.
  static std::optional<std::string> canonicalURLForURL(const std::optional<std::string>& url);
};

}  // namespace brimvale::ads
