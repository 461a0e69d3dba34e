#pragma once
// Requests for search ads: text ads chosen for a query the application passes in.
//
// DVASearchRequest is the classic form: an ordinary banner request whose query and styling go
// out as one more parameter, "search" (a dictionary of texts).
// DVADynamicHeightSearchRequest is the dynamic-height form: its options are kept in a flat
// dictionary that becomes the fragment of the search page's address (all options in the
// fragment, so the search host never sees them in its logs).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ads/model/DVARequest.h"
#include "foundation/Value.h"
#include "uikit/Geometry.h"

namespace brimvale::ads {

// A colour as the application gave it: grey (one component), RGB, or another colour space,
// which the search parameters cannot express and send as black.
struct DVASearchColor {
  enum class Space { Grey,
                     RGB,
                     Other };
  Space space = Space::RGB;
  uikit::Color rgb;  // for RGB
  double white = 0;  // for Grey

  static DVASearchColor fromRGB(double red, double green, double blue) { return {Space::RGB, {red, green, blue, 1}, 0}; }
  static DVASearchColor grey(double white) { return {Space::Grey, {}, white}; }
  static DVASearchColor other() { return {Space::Other, {}, 0}; }
  friend bool operator==(const DVASearchColor&, const DVASearchColor&) = default;
};

// "#rrggbb", each component times 255 truncated.
std::string DVASearchColorText(const DVASearchColor& color);
// A leading "#" skipped, then hexadecimal digits read as 0xRRGGBB; nothing when none read.
std::optional<DVASearchColor> DVASearchColorFromText(const std::string& text);

class DVASearchRequest : public DVARequest {
public:
  static constexpr const char* kClassName = "DVASearchRequest";
  enum BorderType : std::uint64_t { kBorderTypeNone = 0,
                                    kBorderTypeDashed = 1,
                                    kBorderTypeDotted = 2,
                                    kBorderTypeSolid = 3 };
  enum CallButtonColor : std::uint64_t { kCallButtonColorLight = 0,
                                         kCallButtonColorMedium = 1,
                                         kCallButtonColorDark = 2 };

  DVASearchRequest() = default;
  // The request stored in `parameters` (persistentParameters()), with its "search" entry.
  static std::unique_ptr<DVASearchRequest> initWithParameters(const foundation::Dictionary& parameters);
  std::unique_ptr<DVARequest> copy() const override { return std::make_unique<DVASearchRequest>(*this); }
  std::string className() const override { return kClassName; }
  // Search ads depend on their query: never served from the interstitial cache.
  bool cacheable() const override { return false; }

  // The superclass's parameters plus "search".
  foundation::Dictionary persistentParameters() override;
  // The "search" dictionary alone.
  foundation::Dictionary searchParameters() const;

  // A solid background clears the gradient; a gradient needs both ends and clears the solid.
  void setBackgroundSolid(std::optional<DVASearchColor> color);
  void setBackgroundGradientFromToColor(std::optional<DVASearchColor> from, std::optional<DVASearchColor> to);

  std::optional<std::string> query;
  std::optional<DVASearchColor> backgroundColor;
  std::optional<DVASearchColor> gradientFrom;
  std::optional<DVASearchColor> gradientTo;
  std::optional<DVASearchColor> headerColor;
  std::optional<DVASearchColor> descriptionTextColor;
  std::optional<DVASearchColor> anchorTextColor;
  std::optional<std::string> fontFamily;
  std::uint64_t headerTextSize = 0;
  std::optional<DVASearchColor> borderColor;
  std::uint64_t borderType = kBorderTypeNone;
  std::uint64_t borderThickness = 0;
  std::optional<std::string> customChannels;
  std::uint64_t callButtonColor = kCallButtonColorLight;
};

class DVADynamicHeightSearchRequest : public DVARequest {
public:
  static constexpr const char* kClassName = "DVADynamicHeightSearchRequest";
  // The path of the search page on the search host.
  static constexpr const char* kSearchPagePath = "search/ads/i/webview.html";
  // The option that picks another search host; never sent.
  static constexpr const char* kCustomDomainKey = "customDomain";

  DVADynamicHeightSearchRequest() = default;
  // Only this class's options: the plain request fields stay at their defaults.
  std::unique_ptr<DVARequest> copy() const override;
  std::string className() const override { return kClassName; }

  const foundation::Dictionary& requestParameters() const { return requestParameters_; }
  // Stores a text or number under a key; any other value (or none) stores nothing.
  void setAdvancedOptionValueForKey(const foundation::Value& value, const std::string& key);

  // "key=value" pairs joined by "&", keys in ascending byte order (see the .cpp).
  std::string dynamicHeightAdURLFragmentsWithAdUnitID(const std::string& adUnitID) const;
  // "<scheme>://<host>/search/ads/i/webview.html#<fragment>". The host is the "customDomain"
  // option (over https) when it is a non-empty text, else the ad-serving host; nothing when
  // neither is set.
  std::optional<std::string> dynamicHeightSearchRequestURLWithAdUnitID(const std::string& adUnitID) const;

  // ---- options (each setter also stores its parameter) ----
  const std::optional<std::string>& query() const { return query_; }
  void setQuery(std::optional<std::string> v) { setText(query_, std::move(v), "query"); }
  std::int64_t adPage() const { return adPage_; }
  void setAdPage(std::int64_t v) { setNumber(adPage_, v, "adPage"); }
  bool adTestEnabled() const { return adTestEnabled_; }
  void setAdTestEnabled(bool v);
  const std::optional<std::string>& channel() const { return channel_; }
  void setChannel(std::optional<std::string> v) { setText(channel_, std::move(v), "channel"); }
  const std::optional<std::string>& hostLanguage() const { return hostLanguage_; }
  void setHostLanguage(std::optional<std::string> v) { setText(hostLanguage_, std::move(v), "hl"); }
  const std::optional<std::string>& locationExtensionTextColor() const { return locationExtensionTextColor_; }
  void setLocationExtensionTextColor(std::optional<std::string> v) { setText(locationExtensionTextColor_, std::move(v), "colorLocation"); }
  double locationExtensionFontSize() const { return locationExtensionFontSize_; }
  void setLocationExtensionFontSize(double v) { setNumber(locationExtensionFontSize_, v, "fontSizeLocation"); }
  bool clickToCallExtensionEnabled() const { return clickToCallExtensionEnabled_; }
  void setClickToCallExtensionEnabled(bool v) { setFlag(clickToCallExtensionEnabled_, v, "clickToCall"); }
  bool locationExtensionEnabled() const { return locationExtensionEnabled_; }
  void setLocationExtensionEnabled(bool v) { setFlag(locationExtensionEnabled_, v, "location"); }
  bool endorsementsExtensionEnabled() const { return endorsementsExtensionEnabled_; }
  void setEndorsementsExtensionEnabled(bool v) { setFlag(endorsementsExtensionEnabled_, v, "endorsements"); }
  bool sellerRatingsExtensionEnabled() const { return sellerRatingsExtensionEnabled_; }
  void setSellerRatingsExtensionEnabled(bool v) { setFlag(sellerRatingsExtensionEnabled_, v, "sellerRatings"); }
  bool siteLinksExtensionEnabled() const { return siteLinksExtensionEnabled_; }
  void setSiteLinksExtensionEnabled(bool v) { setFlag(siteLinksExtensionEnabled_, v, "siteLinks"); }
  const std::optional<std::string>& CSSWidth() const { return CSSWidth_; }
  void setCSSWidth(std::optional<std::string> v) { setText(CSSWidth_, std::move(v), "width"); }
  std::int64_t numberOfAds() const { return numberOfAds_; }
  void setNumberOfAds(std::int64_t v) { setNumber(numberOfAds_, v, "number"); }
  const std::optional<std::string>& fontFamily() const { return fontFamily_; }
  void setFontFamily(std::optional<std::string> v) { setText(fontFamily_, std::move(v), "fontFamily"); }
  const std::optional<std::string>& attributionFontFamily() const { return attributionFontFamily_; }
  void setAttributionFontFamily(std::optional<std::string> v) { setText(attributionFontFamily_, std::move(v), "fontFamilyAttribution"); }
  double annotationFontSize() const { return annotationFontSize_; }
  void setAnnotationFontSize(double v) { setNumber(annotationFontSize_, v, "fontSizeAnnotation"); }
  double attributionFontSize() const { return attributionFontSize_; }
  void setAttributionFontSize(double v) { setNumber(attributionFontSize_, v, "fontSizeAttribution"); }
  double descriptionFontSize() const { return descriptionFontSize_; }
  void setDescriptionFontSize(double v) { setNumber(descriptionFontSize_, v, "fontSizeDescription"); }
  double domainLinkFontSize() const { return domainLinkFontSize_; }
  void setDomainLinkFontSize(double v) { setNumber(domainLinkFontSize_, v, "fontSizeDomainLink"); }
  double titleFontSize() const { return titleFontSize_; }
  void setTitleFontSize(double v) { setNumber(titleFontSize_, v, "fontSizeTitle"); }
  const std::optional<std::string>& adBorderColor() const { return adBorderColor_; }
  void setAdBorderColor(std::optional<std::string> v) { setText(adBorderColor_, std::move(v), "colorAdBorder"); }
  const std::optional<std::string>& adSeparatorColor() const { return adSeparatorColor_; }
  void setAdSeparatorColor(std::optional<std::string> v) { setText(adSeparatorColor_, std::move(v), "colorAdSeparator"); }
  const std::optional<std::string>& annotationTextColor() const { return annotationTextColor_; }
  void setAnnotationTextColor(std::optional<std::string> v) { setText(annotationTextColor_, std::move(v), "colorAnnotation"); }
  const std::optional<std::string>& attributionTextColor() const { return attributionTextColor_; }
  void setAttributionTextColor(std::optional<std::string> v) { setText(attributionTextColor_, std::move(v), "colorAttribution"); }
  const std::optional<std::string>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<std::string> v) { setText(backgroundColor_, std::move(v), "colorBackground"); }
  const std::optional<std::string>& borderColor() const { return borderColor_; }
  void setBorderColor(std::optional<std::string> v) { setText(borderColor_, std::move(v), "colorBorder"); }
  const std::optional<std::string>& domainLinkColor() const { return domainLinkColor_; }
  void setDomainLinkColor(std::optional<std::string> v) { setText(domainLinkColor_, std::move(v), "colorDomainLink"); }
  const std::optional<std::string>& textColor() const { return textColor_; }
  void setTextColor(std::optional<std::string> v) { setText(textColor_, std::move(v), "colorText"); }
  const std::optional<std::string>& titleLinkColor() const { return titleLinkColor_; }
  void setTitleLinkColor(std::optional<std::string> v) { setText(titleLinkColor_, std::move(v), "colorTitleLink"); }
  const std::optional<std::string>& adBorderCSSSelections() const { return adBorderCSSSelections_; }
  void setAdBorderCSSSelections(std::optional<std::string> v) { setText(adBorderCSSSelections_, std::move(v), "adBorderSelections"); }
  double adjustableLineHeight() const { return adjustableLineHeight_; }
  void setAdjustableLineHeight(double v) { setNumber(adjustableLineHeight_, v, "adjustableLineHeight"); }
  double attributionBottomSpacing() const { return attributionBottomSpacing_; }
  void setAttributionBottomSpacing(double v) { setNumber(attributionBottomSpacing_, v, "attributionSpacingBelow"); }
  const std::optional<std::string>& borderCSSSelections() const { return borderCSSSelections_; }
  void setBorderCSSSelections(std::optional<std::string> v) { setText(borderCSSSelections_, std::move(v), "borderSelections"); }
  bool titleUnderlineHidden() const { return titleUnderlineHidden_; }
  void setTitleUnderlineHidden(bool v) { setFlag(titleUnderlineHidden_, v, "noTitleUnderline"); }
  bool boldTitleEnabled() const { return boldTitleEnabled_; }
  void setBoldTitleEnabled(bool v) { setFlag(boldTitleEnabled_, v, "titleBold"); }
  double verticalSpacing() const { return verticalSpacing_; }
  void setVerticalSpacing(double v) { setNumber(verticalSpacing_, v, "verticalSpacing"); }
  bool detailedAttributionExtensionEnabled() const { return detailedAttributionExtensionEnabled_; }
  void setDetailedAttributionExtensionEnabled(bool v) { setFlag(detailedAttributionExtensionEnabled_, v, "detailedAttribution"); }
  bool longerHeadlinesExtensionEnabled() const { return longerHeadlinesExtensionEnabled_; }
  void setLongerHeadlinesExtensionEnabled(bool v) { setFlag(longerHeadlinesExtensionEnabled_, v, "longerHeadlines"); }

private:
  // Setting nothing keeps the field's old parameter: the dictionary only ever gains values.
  void setText(std::optional<std::string>& field, std::optional<std::string> value, const char* key);
  template <class T>
  void setNumber(T& field, T value, const char* key) {
    field = value;
    setAdvancedOptionValueForKey(foundation::Value(value), key);
  }
  void setFlag(bool& field, bool value, const char* key) {
    field = value;
    setAdvancedOptionValueForKey(foundation::Value(std::int64_t{value ? 1 : 0}), key);
  }

  foundation::Dictionary requestParameters_;
  std::optional<std::string> query_;
  std::int64_t adPage_ = 0;
  bool adTestEnabled_ = false;
  std::optional<std::string> channel_;
  std::optional<std::string> hostLanguage_;
  std::optional<std::string> locationExtensionTextColor_;
  double locationExtensionFontSize_ = 0;
  bool clickToCallExtensionEnabled_ = false;
  bool locationExtensionEnabled_ = false;
  bool endorsementsExtensionEnabled_ = false;
  bool sellerRatingsExtensionEnabled_ = false;
  bool siteLinksExtensionEnabled_ = false;
  std::optional<std::string> CSSWidth_;
  std::int64_t numberOfAds_ = 0;
  std::optional<std::string> fontFamily_;
  std::optional<std::string> attributionFontFamily_;
  double annotationFontSize_ = 0;
  double attributionFontSize_ = 0;
  double descriptionFontSize_ = 0;
  double domainLinkFontSize_ = 0;
  double titleFontSize_ = 0;
  std::optional<std::string> adBorderColor_;
  std::optional<std::string> adSeparatorColor_;
  std::optional<std::string> annotationTextColor_;
  std::optional<std::string> attributionTextColor_;
  std::optional<std::string> backgroundColor_;
  std::optional<std::string> borderColor_;
  std::optional<std::string> domainLinkColor_;
  std::optional<std::string> textColor_;
  std::optional<std::string> titleLinkColor_;
  std::optional<std::string> adBorderCSSSelections_;
  double adjustableLineHeight_ = 0;
  double attributionBottomSpacing_ = 0;
  std::optional<std::string> borderCSSSelections_;
  bool titleUnderlineHidden_ = false;
  bool boldTitleEnabled_ = false;
  double verticalSpacing_ = 0;
  bool detailedAttributionExtensionEnabled_ = false;
  bool longerHeadlinesExtensionEnabled_ = false;
};

}  // namespace brimvale::ads
