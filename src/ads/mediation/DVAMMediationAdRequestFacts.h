/*
 * Answers an adapter's questions from three sources: the mediation response, the network entry
 * being served and a private copy of the publisher's request. setNetworkConfigFacts digests the
 * network's credentials into a stripped dictionary and a location permission, which the getters
 * then read. Each location getter checks that permission first. Getters that read the request take
 * requestLock_, because setRequest can swap the copy while an adapter asks; with no request they
 * answer nothing, false or 0.
 */
#pragma once
// The request facts a connector answers its adapter, shared by the slot connectors and the
// reward-video connector: credentials without "mw_share_location", targeting from a copy of the
// publisher's request (so any thread may ask), and location only when the network may have it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ads/core/DVALog.h"
#include "ads/mediation/DVAMConfig.h"
#include "ads/mediation/DVAMUtilities.h"
#include "ads/model/DVARequest.h"

namespace brimvale::ads {

template <class Interface>
class DVAMMediationAdRequestFacts : public Interface {
public:
  // The reward-video connector passes the opposite of both defaults.
  struct Rules {
    // The location counts only when it is precise (slot connectors) or whenever it is there.
    bool preciseLocationOnly = true;
    // No adapter names at all for a response without networks (reward video).
    bool noAdapterNamesWithoutNetworks = false;
  };

  DVAMMediationAdRequestFacts(std::shared_ptr<const DVAMConfig> config,
                              std::shared_ptr<const DVAMAdNetworkConfig> networkConfig, Rules rules)
      : mediationConfig_(std::move(config)), rules_(rules) {
    // Goes through the setter, not the initialiser list, so that the stripped credentials and the
    // location permission are derived in one place.
    setNetworkConfigFacts(std::move(networkConfig));
  }

  // Takes a copy of the request the facts come from (null: none).
  void setRequest(const DVARequest* request) {
    std::lock_guard lock(requestLock_);
    request_ = request ? request->copy() : nullptr;
  }
  bool isLocationShared() const { return isLocationShared_; }

  std::optional<std::string> publisherId() const override {
    return networkConfig_ ? DVAMMacroText(networkConfig_->publisherID()) : std::nullopt;
  }
  foundation::Dictionary credentials() const override { return strippedCredentials_; }
  bool testMode() const override {
    std::lock_guard lock(requestLock_);
    return request_ && request_->isATestDevice();
  }
  std::shared_ptr<DVAAdNetworkExtras> networkExtras() const override {
    // The conditional yields a copy of the class description, which the const reference keeps
    // alive until the method returns.
    const auto& adapterClass = networkConfig_ ? networkConfig_->adapterClass() : std::nullopt;
    if (!adapterClass) return nullptr;
    if (!adapterClass->answersNetworkExtrasClass) {
      DVALogger::sharedInstance().logPublicMessage("Adapter class " + adapterClass->name +
                                                   " does not respond to networkExtrasClass. Unable to retrieve network "
                                                   "extras.");
      return nullptr;
    }
    // A class that answers the question but names no extras class gets null without a log line,
    // unlike one that cannot answer.
    if (!adapterClass->networkExtrasClass) return nullptr;
    std::lock_guard lock(requestLock_);
    return request_ ? request_->adNetworkExtrasFor(*adapterClass->networkExtrasClass) : nullptr;
  }
  // Three answers are possible: true, false or not stated. A missing request counts as not stated.
  std::optional<bool> childDirectedTreatment() const override {
    std::lock_guard lock(requestLock_);
    return request_ ? request_->childDirectedTreatment() : std::nullopt;
  }
  std::int64_t userGender() const override {
    std::lock_guard lock(requestLock_);
    return request_ ? request_->gender() : 0;
  }
  std::optional<foundation::Date> userBirthday() const override {
    std::lock_guard lock(requestLock_);
    return request_ ? request_->birthday() : std::nullopt;
  }
  // Ask this before the coordinates: they answer 0 when there is no location to give, and 0, 0 is
  // also a real position.
  bool userHasLocation() const override { return sharedLocation().has_value(); }
  double userLatitude() const override {
    auto location = sharedLocation();
    return location ? location->latitude() : 0;
  }
  double userLongitude() const override {
    auto location = sharedLocation();
    return location ? location->longitude() : 0;
  }
  double userLocationAccuracyInMeters() const override {
    auto location = sharedLocation();
    return location ? location->accuracy() : 0;
  }
  // Needs the network's permission but ignores preciseLocationOnly. A location that is not precise
  // can therefore give its description here while userHasLocation answers false.
  std::optional<std::string> userLocationDescription() const override {
    if (!isLocationShared_) return std::nullopt;
    std::lock_guard lock(requestLock_);
    if (!request_ || !request_->location()) return std::nullopt;
    return request_->location()->locationDescription();
  }
  std::optional<std::vector<std::string>> userKeywords() const override {
    std::lock_guard lock(requestLock_);
    return request_ ? request_->keywords() : std::nullopt;
  }
  std::optional<foundation::Dictionary> inlineAd() const override {
    return networkConfig_ ? networkConfig_->ad() : std::nullopt;
  }
  std::optional<foundation::Dictionary> extras() const override {
    return networkConfig_ ? networkConfig_->extras() : std::nullopt;
  }
  // One inner list for each network, in the response's order: networks listing A, B and then C
  // give [[A, B], [C]]. A response without networks gives an empty list, or nothing under
  // noAdapterNamesWithoutNetworks.
  std::optional<std::vector<std::vector<std::string>>> adapterNames() const override {
    if (rules_.noAdapterNamesWithoutNetworks && mediationConfig_->adNetworkConfigs().empty()) return std::nullopt;
    std::vector<std::vector<std::string>> names;
    for (const auto& network : mediationConfig_->adNetworkConfigs()) names.push_back(network->adapterNames());
    return names;
  }
  std::optional<std::string> userRequestAgent() const override {
    std::lock_guard lock(requestLock_);
    return request_ ? request_->requestAgent() : std::nullopt;
  }

protected:
  void setNetworkConfigFacts(std::shared_ptr<const DVAMAdNetworkConfig> networkConfig) {
    networkConfig_ = std::move(networkConfig);
    // Both results are reset before the early return, so a network without credentials inherits
    // nothing from the one before it.
    strippedCredentials_.clear();
    isLocationShared_ = false;
    if (!networkConfig_ || !networkConfig_->credentials()) return;
    strippedCredentials_ = *networkConfig_->credentials();
    if (auto it = strippedCredentials_.find("mw_share_location"); it != strippedCredentials_.end()) {
      // Only the text "1" grants the location; a number 1 or the text "true" does not. The key is
      // erased whatever its value, and only after the comparison, since text points into the
      // entry.
      const auto* text = it->second.get<std::string>();
      isLocationShared_ = text && *text == "1";
      strippedCredentials_.erase(it);
    }
  }

  std::shared_ptr<const DVAMConfig> mediationConfig_;
  std::shared_ptr<const DVAMAdNetworkConfig> networkConfig_;

private:
  std::optional<DVALocation> sharedLocation() const {
    if (!isLocationShared_) return std::nullopt;
    std::lock_guard lock(requestLock_);
    if (!request_ || !request_->location()) return std::nullopt;
    if (rules_.preciseLocationOnly && !request_->location()->isPreciseLocation()) return std::nullopt;
    return request_->location();
  }

  Rules rules_;
  foundation::Dictionary strippedCredentials_;
  bool isLocationShared_ = false;
  // Guards request_; mutable so that the const getters can lock it.
  mutable std::mutex requestLock_;
  std::unique_ptr<DVARequest> request_;
};

}  // namespace brimvale::ads
