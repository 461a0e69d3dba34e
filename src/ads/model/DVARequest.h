#pragma once
// The public ad request: targeting, test devices, child-directed treatment, custom targeting and
// network extras, and the flat parameter dictionary every ad request sends. The dictionary
// without its run-time key is also the request's stored form: initWithParameters() rebuilds a
// request from it.
//
// Requests are values: copy() (or the copy constructor) gives an independent request that shares
// only the registered extras objects. A request is not thread-safe; the ad code works on copies.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVAApplication.h"
#include "foundation/Value.h"

namespace brimvale::ads {

// The test-device identifier of the simulator.
inline constexpr const char* kDVASimulatorID = "Simulator";

// An object of extras for one ad network, registered on a request under its class name.
class DVAAdNetworkExtras {
public:
  virtual ~DVAAdNetworkExtras() = default;
  virtual std::string extrasClassName() const = 0;
  virtual std::shared_ptr<DVAAdNetworkExtras> copy() const = 0;
};

// The ad server's own extras. Keys starting with "_" steer the ad code: "_useOnce" (true: the
// extras are dropped the first time they are read), "_ad", "_adHeaders", "_requestUrl",
// "_orientation"; every other key is sent under "extras".
class DVAExtras : public DVAAdNetworkExtras {
public:
  static constexpr const char* kClassName = "DVAExtras";
  DVAExtras() = default;
  explicit DVAExtras(foundation::Dictionary parameters) : additionalParameters_(std::move(parameters)) {}
  std::string extrasClassName() const override { return kClassName; }
  std::shared_ptr<DVAAdNetworkExtras> copy() const override { return std::make_shared<DVAExtras>(*this); }

  const foundation::Dictionary& additionalParameters() const { return additionalParameters_; }
  void setAdditionalParameters(foundation::Dictionary p) { additionalParameters_ = std::move(p); }

private:
  foundation::Dictionary additionalParameters_;
};

class DVARequest {
public:
  static constexpr const char* kClassName = "DVARequest";
  DVARequest();
  virtual ~DVARequest() = default;
  DVARequest(const DVARequest&) = default;
  DVARequest& operator=(const DVARequest&) = default;
  static std::unique_ptr<DVARequest> request() { return std::make_unique<DVARequest>(); }
  // The request stored by persistentParameters(), of the class named in it ("DVARequest",
  // "VURRequest" or "DVASearchRequest"; an unknown name gives a DVARequest).
  static std::unique_ptr<DVARequest> initWithParameters(const foundation::Dictionary& parameters);
  virtual std::unique_ptr<DVARequest> copy() const { return std::make_unique<DVARequest>(*this); }
  virtual std::string className() const { return kClassName; }

  // "vaza-lib-ios-3.2.0"; the identifiers "-b2"; the build metadata "+v3136...".
  static const std::string& sdkVersion();
  static std::string sdkVersionIdentifiers();
  static std::string sdkVersionMetadata();
  static const std::string& extendedSDKVersionNumber();
  // 2 "daraz", 3 "vsv", 1 "zuzadod", else 0 (exact comparison).
  static std::int64_t requestTypeFromString(const std::string& text);

  // ---- targeting ----
  const std::vector<std::string>& testDevices() const { return testDevices_; }
  void setTestDevices(std::vector<std::string> devices) { testDevices_ = std::move(devices); }
  std::int64_t gender() const { return gender_; }  // 0 unknown, 1 male, 2 female
  void setGender(std::int64_t gender) { gender_ = gender; }
  const std::optional<foundation::Date>& birthday() const { return birthday_; }
  void setBirthday(std::optional<foundation::Date> birthday) { birthday_ = birthday; }
  // Local midnight of that calendar day.
  void setBirthdayWithMonthDayYear(int month, int day, int year);
  const std::optional<std::vector<std::string>>& keywords() const { return keywords_; }
  void setKeywords(std::optional<std::vector<std::string>> keywords) { keywords_ = std::move(keywords); }
  const std::optional<std::string>& contentURL() const { return contentURL_; }
  void setContentURL(std::optional<std::string> url) { contentURL_ = std::move(url); }
  const std::optional<std::string>& requestAgent() const { return requestAgent_; }
  void setRequestAgent(std::optional<std::string> agent) { requestAgent_ = std::move(agent); }
  const std::optional<DVALocation>& location() const { return location_; }
  void setLocation(std::optional<DVALocation> location) { location_ = std::move(location); }
  void setLocationWithLatitudeLongitudeAccuracy(double latitude, double longitude, double accuracy);
  void setLocationWithDescription(const std::string& description);
  const std::optional<bool>& childDirectedTreatment() const { return childDirectedTreatment_; }
  void tagForChildDirectedTreatment(bool childDirected) { childDirectedTreatment_ = childDirected; }
  const std::optional<foundation::Dictionary>& customTargeting() const { return customTargeting_; }
  void setCustomTargeting(std::optional<foundation::Dictionary> d) { customTargeting_ = std::move(d); }
  const std::optional<foundation::Dictionary>& privateMediationExtras() const { return privateMediationExtras_; }
  void setPrivateMediationExtras(std::optional<foundation::Dictionary> d) { privateMediationExtras_ = std::move(d); }
  // Native formats: dictionaries with "format" (text) and "custom_template_ids" (array).
  const std::optional<foundation::Array>& formatParameters() const { return formatParameters_; }
  void setFormatParameters(std::optional<foundation::Array> a) { formatParameters_ = std::move(a); }
  std::int64_t responseType() const { return responseType_; }
  void setResponseType(std::int64_t type) { responseType_ = type; }

  // ---- extras ----
  // Replaces extras of the same class; nothing logs "Must specify extras for
  // registerAdNetworkExtras:." and stores nothing.
  void registerAdNetworkExtras(std::shared_ptr<DVAAdNetworkExtras> extras);
  std::shared_ptr<DVAAdNetworkExtras> adNetworkExtrasFor(const std::string& className) const;
  void removeAdNetworkExtrasFor(const std::string& className);
  // The DVAExtras parameters; with "_useOnce" true the extras leave this request (the
  // parameters are still returned this time).
  std::optional<foundation::Dictionary> networkExtrasAdditionalParameters();
  // False when extras other than DVAExtras are registered or the DVAExtras carry "_ad".
  virtual bool cacheable() const;

  // ---- parameter texts ----
  std::optional<std::string> genderString() const;      // "1", "2"
  std::optional<std::string> birthdayString() const;    // "yyyyMMdd" of the local date
  std::optional<std::string> contentURLString() const;  // trimmed, nothing when empty
  bool isATestDevice() const;

  // The stored form (see the class comment); reads the shared device and network monitor, and
  // drops use-once extras as networkExtrasAdditionalParameters() does.
  virtual foundation::Dictionary persistentParameters();
  // persistentParameters() plus the run-time key, computed on the main thread.
  foundation::Dictionary parameters();
  foundation::Dictionary parameters() const { return DVARequest(*this).parameters(); }

  std::string description() const;

protected:
  void readParameters(const foundation::Dictionary& parameters);

private:
  std::map<std::string, std::shared_ptr<DVAAdNetworkExtras>> networkExtrasMap_;
  std::vector<std::string> testDevices_;
  std::int64_t gender_ = 0;
  std::optional<foundation::Date> birthday_;
  std::optional<std::vector<std::string>> keywords_;
  std::optional<std::string> contentURL_;
  std::optional<std::string> requestAgent_;
  std::optional<DVALocation> location_;
  std::optional<bool> childDirectedTreatment_;
  std::optional<foundation::Dictionary> customTargeting_;
  std::optional<foundation::Dictionary> privateMediationExtras_;
  std::optional<foundation::Array> formatParameters_;
  std::int64_t responseType_ = 0;
};

// A request with a publisher-provided identifier ("ppid") and category exclusions.
class VURRequest : public DVARequest {
public:
  static constexpr const char* kClassName = "VURRequest";
  std::unique_ptr<DVARequest> copy() const override { return std::make_unique<VURRequest>(*this); }
  std::string className() const override { return kClassName; }

  const std::optional<std::string>& publisherProvidedID() const { return publisherProvidedID_; }
  void setPublisherProvidedID(std::optional<std::string> id) { publisherProvidedID_ = std::move(id); }
  const std::optional<std::vector<std::string>>& categoryExclusions() const { return categoryExclusions_; }
  void setCategoryExclusions(std::optional<std::vector<std::string>> c) { categoryExclusions_ = std::move(c); }
  static void updateCorrelator() {}

  foundation::Dictionary persistentParameters() override;

private:
  friend class DVARequest;
  std::optional<std::string> publisherProvidedID_;
  std::optional<std::vector<std::string>> categoryExclusions_;
};

// The run-time parameter: one "key=value" pair from the run-time builder, or nothing when no
// builder is installed, it declines, or its text is not exactly one non-empty key and value.
// The builder is primed with the SDK version once, on the first call.
using DVARuntimeParameterBuilder = std::function<bool(std::string& out)>;
using DVARuntimeParameterPrimer = std::function<void(const std::string& sdkVersion)>;
void DVASetRuntimeParameterBuilder(DVARuntimeParameterPrimer primer, DVARuntimeParameterBuilder builder);
std::optional<foundation::Dictionary> DVARequestRuntimeParameter();

}  // namespace brimvale::ads
