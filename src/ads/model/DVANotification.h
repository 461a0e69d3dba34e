#pragma once
// A "vmsg" message from web content: vmsg://NAME?key=value&... parsed into its name and its
// parameters. Pages (the core page, creatives) talk to the native side this way.
#include <map>
#include <optional>
#include <string>

#include "ads/core/DVACategories.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

using DVANotificationParameters = std::map<std::string, std::string>;

class DVANotification {
public:
  // True when the URL's scheme, in any case, is "vmsg".
  static bool isNotificationURL(const std::string& url);
  // The name is the text between "vmsg://" and the query, with one leading "/" dropped, so both
  // vmsg://NAME?... and vmsg:///NAME?... name NAME. The query is split at "&" and ";"; each
  // "key=value" piece (exactly one "=") is percent-decoded ("+" stays "+"), keys keep their case
  // and a later key replaces an earlier one. Nothing for another scheme or an empty name.
  static std::optional<DVANotification> initWithNotificationURL(const std::string& url);
  // Nothing for an empty name.
  static std::optional<DVANotification> initWithNameParameters(std::string name,
                                                               DVANotificationParameters parameters);

  const std::string& name() const { return name_; }
  const DVANotificationParameters& parameters() const { return parameters_; }
  // "<DVANotification: 0x...> name:NAME parameters:{...}"
  std::string description() const;

private:
  DVANotification(std::string name, DVANotificationParameters parameters)
      : name_(std::move(name)), parameters_(std::move(parameters)) {}
  std::string name_;
  DVANotificationParameters parameters_;
};

// Rectangles exchanged with web content: the numbers "x", "y", "width" and "height".
// A dictionary missing one of them, or holding a non-number, gives the zero rectangle and, when
// asked for, the error "Invalid SDK Core rectangle ..." (domain "cg_rect_conversion", code 1).
uikit::Rect DVACGRectFromDictionary(const foundation::Dictionary& dictionary, DVAError* error = nullptr);
foundation::Dictionary DVADictionaryFromCGRect(uikit::Rect rect);

}  // namespace brimvale::ads
