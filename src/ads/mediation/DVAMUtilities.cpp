/*
 * Builds and sends the pings that report mediation events. DVAMTrackMediationURLsFromTemplates
 * picks the templates and has mediationURLFrom fill each one, which passes every present value
 * through DVAMQuerySafeMacroValue; what comes out as a URL goes to the pinger. The session ID and
 * the sequence number come from the shared application object, so each ping sent moves state that
 * is used outside this code too.
 */
#include "ads/mediation/DVAMUtilities.h"

#include <cctype>

#include "ads/core/DVAApplication.h"
#include "ads/core/DVACategories.h"
#include "ads/model/DVAPinger.h"
#include "ads/model/DVARequest.h"
#include "foundation/Url.h"

namespace brimvale::ads {

// Has no macro for exit codes or durations, so those values have no effect on a click ping.
std::string DVAMDefaultClickTemplate() {
  return DVAAdServerBaseURL() +
         "/clk?ad_loc=@mw_adlocid@&qdata=@mw_qdata@&ad_network_id=@mw_adnetid@&js=@mw_sdkver@&session_id=@mw_sessid@"
         "&seq_num=@mw_seqnum@&nr=@mw_adnetrefresh@";
}

std::string DVAMDefaultImpressionTemplate() {
  return DVAAdServerBaseURL() +
         "/imp?ad_loc=@mw_adlocid@&qdata=@mw_qdata@&ad_network_id=@mw_adnetid@&js=@mw_sdkver@&session_id=@mw_sessid@"
         "&seq_num=@mw_seqnum@&nr=@mw_adnetrefresh@&adt=@mw_adt@&aec=@mw_aec@";
}

// Has no macro for the network ID or the refresh flag, so values given for them are not sent.
std::string DVAMDefaultNoFillTemplate() {
  return DVAAdServerBaseURL() +
         "/nofill?ad_loc=@mw_adlocid@&qdata=@mw_qdata@&js=@mw_sdkver@&session_id=@mw_sessid@&seq_num=@mw_seqnum@"
         "&aec=@mw_aec@&adt=@mw_adt@";
}

// Splits the value into valid escapes, which are copied, and the runs between them, which are
// encoded. For example, "a%20b&c%" gives "a%20b%26c%25": the escape stays, while the last "%" has
// no two hex digits after it and is encoded itself.
std::string DVAMQuerySafeMacroValue(std::string_view value) {
  // The cast is needed because isxdigit is undefined for a negative char, which a byte above 127
  // can be.
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out, pending;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2])) {
      // The run before the escape has to be written first, or the output would lose its order.
      out += foundation::percentEncode(pending, ",");
      pending.clear();
      out += value.substr(i, 3);
      // Skips the two hex digits; the loop's own step passes the "%".
      i += 2;
    } else {
      pending += value[i];
    }
  }
  return out + foundation::percentEncode(pending, ",");
}

std::optional<std::string> DVAMUtilities::mediationURLFrom(
    const std::string& urlTemplate, const std::optional<std::string>& adLocationID, bool adNetworkRefresh,
    const std::optional<std::string>& allocationID, const std::optional<std::string>& adNetworkID,
    const std::optional<std::string>& qData, const std::optional<std::string>& sessionID,
    const std::optional<std::string>& sequenceNumber, const std::optional<std::string>& exitCodes,
    const std::optional<std::string>& durations) {
  std::string text = urlTemplate;
  // The built-in templates spell the macros "mw_", templates of the response may say "gw_".
  // Every value goes in query-safe, so an "&", "#", "@" or space in it stays one value that the
  // event host reads back as it was given, and the ping is still sent.
  auto fill = [&](const char* name, const std::optional<std::string>& value) {
    // Stays empty for an absent value, which leaves the macro in the text; an empty string would
    // remove it instead.
    std::optional<std::string> safe;
    if (value) safe = DVAMQuerySafeMacroValue(*value);
    dva_replaceAtQuotedKeywordPattern(text, std::string("(?:mw|gw)_") + name, safe);
  };
  fill("adlocid", adLocationID);
  // Unlike the other optional values, absent query data counts as empty, so its macro does not
  // stay in the URL.
  fill("qdata", qData.value_or(""));
  fill("sdkver", DVARequest::sdkVersion());
  fill("sessid", sessionID);
  fill("seqnum", sequenceNumber);
  // No device ID is sent; the empty value only clears the macro from templates that contain it.
  fill("devid", std::string());
  fill("adnetrefresh", std::string(adNetworkRefresh ? "1" : "0"));
  fill("adnetid", adNetworkID);
  fill("allocid", allocationID);
  fill("aec", exitCodes);
  fill("adt", durations);
  if (text.empty() || !foundation::Url::parse(text)) return std::nullopt;
  return text;
}

std::optional<std::string> DVAMMacroText(const std::optional<foundation::Value>& value) {
  if (!value) return std::nullopt;
  if (auto* text = value->get<std::string>()) return *text;
  // Keeps a value that the response gives as a number, say, instead of dropping it.
  return foundation::describe(*value);
}

void DVAMTrackMediationURLsFromTemplates(const std::optional<foundation::Array>& templates,
                                         const std::optional<std::string>& defaultTemplate,
                                         const std::optional<std::string>& networkID,
                                         const std::optional<std::string>& allocationID,
                                         const std::optional<std::string>& qData,
                                         const std::optional<std::string>& appKey, bool refresh,
                                         const std::optional<std::string>& durations,
                                         const std::optional<std::string>& exitCodes) {
  foundation::Array list;
  if (templates) {
    list = *templates;
  } else if (defaultTemplate) {
    list.emplace_back(*defaultTemplate);
  }
  auto& application = DVAApplication::sharedInstance();
  for (const auto& entry : list) {
    const auto* urlTemplate = entry.get<std::string>();
    // Entries that are not text are skipped before a sequence number is drawn, so they use none
    // up.
    if (!urlTemplate) continue;
    // The sequence number is drawn before it is known whether the result is a URL. If the second
    // of three templates is no URL, the pings sent carry the first and third numbers, with a gap
    // between them.
    auto url = DVAMUtilities::mediationURLFrom(*urlTemplate, appKey, refresh, allocationID, networkID,
                                               qData.value_or(""), application.currentSession().uniqueID(),
                                               application.nextSequenceNumberAsString(), exitCodes, durations);
    // The mediation settings' templates may name any host; the built-in one is the ad host's own.
    if (url) DVAPinger::sharedInstance().pingURLStringQueueCompletionBlock(*url, nullptr, nullptr, templates.has_value());
  }
}

std::optional<foundation::Array> DVAMJoinedTemplates(const std::optional<foundation::Array>& first,
                                                     const std::optional<foundation::Array>& second) {
  foundation::Array joined;
  if (first) joined.insert(joined.end(), first->begin(), first->end());
  if (second) joined.insert(joined.end(), second->begin(), second->end());
  // Nothing and an empty list differ to DVAMTrackMediationURLsFromTemplates: nothing makes it use
  // the default template, while an empty list would send no ping at all.
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace brimvale::ads
