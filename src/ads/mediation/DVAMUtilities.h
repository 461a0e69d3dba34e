#pragma once
// Mediation pings: URL templates from the response (or the built-in ones on the mediation event
// host, which is the ad-serving host) whose "@name@" macros are filled with the request's values,
// each sent once as a fire-and-forget GET through the pinger.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace brimvale::ads {

// The built-in templates; the host is the ad-serving host (DVAAdServerBaseURL), so without one
// they are no URL and nothing is sent.
std::string DVAMDefaultClickTemplate();
std::string DVAMDefaultImpressionTemplate();
std::string DVAMDefaultNoFillTemplate();

// A value as it goes into a macro: letters, digits, "-._~", "," and valid "%XX" escapes stay as
// they are, every other byte is percent-escaped. A value the response or publisher escaped
// already therefore reaches the host once-escaped, as it was given.
std::string DVAMQuerySafeMacroValue(std::string_view value);

struct DVAMUtilities {
  // The template with its macros filled, each value made query-safe (DVAMQuerySafeMacroValue);
  // nothing when the result is empty or no URL. An absent value leaves its macro; "@@" is a
  // literal at sign.
  static std::optional<std::string> mediationURLFrom(
      const std::string& urlTemplate, const std::optional<std::string>& adLocationID, bool adNetworkRefresh,
      const std::optional<std::string>& allocationID, const std::optional<std::string>& adNetworkID,
      const std::optional<std::string>& qData, const std::optional<std::string>& sessionID,
      const std::optional<std::string>& sequenceNumber, const std::optional<std::string>& exitCodes,
      const std::optional<std::string>& durations);
};

// A value of the response as macro text: a text as it is, anything else its description.
std::optional<std::string> DVAMMacroText(const std::optional<foundation::Value>& value);

// Sends one ping per text template (the default one when the list is absent; nothing for an
// empty list), each with its own sequence number. The list's pings are guests' (DVAPinger): the
// response chose their hosts.
void DVAMTrackMediationURLsFromTemplates(const std::optional<foundation::Array>& templates,
                                         const std::optional<std::string>& defaultTemplate,
                                         const std::optional<std::string>& networkID,
                                         const std::optional<std::string>& allocationID,
                                         const std::optional<std::string>& qData,
                                         const std::optional<std::string>& appKey, bool refresh,
                                         const std::optional<std::string>& durations,
                                         const std::optional<std::string>& exitCodes);

// The configuration's list followed by the network's; nothing when both together are empty.
std::optional<foundation::Array> DVAMJoinedTemplates(const std::optional<foundation::Array>& first,
                                                     const std::optional<foundation::Array>& second);

}  // namespace brimvale::ads
