/*
 * Settles the service address and carries out the POST requests of the online clients. An address
 * from the settings goes through the same validate as one given directly, and a ServiceURL carries
 * either a base or the reason it has none. postDeflatedJSON adds the JSON headers and leaves the
 * sending to post; callers then put the reply through refusalReason before they use its body.
 */
#include "analytics/online/OnlineConfigService.h"

#include "foundation/Bundle.h"
#include "network/ServiceUrl.h"

namespace brimvale::analytics::online {

ServiceURL ServiceURL::validate(std::string_view text) {
  network::ServiceUrl checked = network::ServiceUrl::check(text);
  ServiceURL result;
  result.base = std::move(checked.base);
  result.error = std::move(checked.refusal);
  return result;
}

ServiceURL ServiceURL::configured(const char* infoKey, const char* env) {
  std::string text = foundation::Bundle::main().setting(infoKey, env, "");
  // An unset address gets its own message naming both places to set it, which validate could not
  // give.
  if (text.empty()) {
    ServiceURL none;
    none.error = std::string("no service address is set (Info.plist \"") + infoKey + "\" or " + env + ")";
    return none;
  }
  return validate(text);
}

network::HttpResponse postDeflatedJSON(const std::string& url, const std::vector<std::uint8_t>& body,
                                       const HttpLimits& limits) {
  // The bytes are only viewed as characters here; post copies them into the request.
  return post(url, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
              {{"Content-Type", "application/json"}, {"Content-Encoding", "deflate"}}, limits);
}

network::HttpResponse post(const std::string& url, std::string_view body, const std::vector<network::HttpHeader>& headers,
                           const HttpLimits& limits) {
  network::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = std::string(body);
  request.connectTimeout = limits.connectTimeout;
  request.timeout = limits.timeout;
  request.maxBodyBytes = limits.maxReplyBytes;
  return network::HttpClient::shared().perform(std::move(request));
}

std::string refusalReason(const network::HttpResponse& reply) {
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  const auto contentType = reply.header("Content-Type");
  if (!contentType) return "no Content-Type";
  std::string_view type = *contentType;
  // Without a ";" find returns npos and the whole header is compared. "application/json;
  // charset=utf-8" passes, while a different letter case or a blank before the ";" is refused.
  if (type.substr(0, type.find(';')) != "application/json") {
    return "Content-Type \"" + *contentType + "\"";
  }
  if (reply.body.empty()) return "empty body";
  return {};
}

}  // namespace brimvale::analytics::online
