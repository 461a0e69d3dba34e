#include "analytics/online/OnlineConfigService.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "foundation/Bundle.h"
#include "foundation/Url.h"

namespace brimvale::analytics::online {

namespace {

bool isLoopbackHost(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

void initCurlOnce() {
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  HttpReply reply;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  std::size_t bytes = size * count;
  if (exchange->reply.body.size() + bytes > exchange->limit) {
    exchange->tooLarge = true;
    return 0;  // abandons the transfer
  }
  exchange->reply.body.append(data, bytes);
  return bytes;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->reply.contentType.reset();  // a new response (after 100 Continue) starts afresh
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "content-type") exchange->reply.contentType = trim(line.substr(colon + 1));
  }
  return size * count;
}

}  // namespace

ServiceURL ServiceURL::validate(std::string_view text) {
  ServiceURL result;
  auto url = foundation::Url::parse(text);
  if (!url || !url->hasAuthority || url->host.empty()) {
    result.error = "not an absolute URL with a host: \"" + std::string(text) + "\"";
    return result;
  }
  if (url->scheme != "https" && url->scheme != "http") {
    result.error = "only https (or http to a loopback host) is allowed: \"" + std::string(text) + "\"";
    return result;
  }
  if (url->scheme == "http" && !isLoopbackHost(url->host)) {
    result.error = "plain http is allowed only to a loopback host: \"" + std::string(text) + "\"";
    return result;
  }
  if (url->hasQuery || url->hasFragment || !url->user.empty() || !url->password.empty()) {
    result.error = "the address may not carry a query, fragment or user information";
    return result;
  }
  result.base = std::string(text);
  while (!result.base.empty() && result.base.back() == '/') result.base.pop_back();
  return result;
}

ServiceURL ServiceURL::configured(const char* infoKey, const char* env) {
  std::string text = foundation::Bundle::main().setting(infoKey, env, "");
  if (text.empty()) {
    ServiceURL none;
    none.error = std::string("no service address is set (Info.plist \"") + infoKey + "\" or " + env + ")";
    return none;
  }
  return validate(text);
}

HttpResult postDeflatedJSON(const std::string& url, const std::vector<std::uint8_t>& body,
                            const HttpLimits& limits) {
  return post(url, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
              {"Content-Type: application/json", "Content-Encoding: deflate"}, limits);
}

HttpResult post(const std::string& url, std::string_view body, const std::vector<std::string>& headerLines,
                const HttpLimits& limits) {
  initCurlOnce();
  HttpResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    result.error = "cannot create an HTTP request";
    return result;
  }
  curl_slist* rawHeaders = nullptr;
  for (const auto& line : headerLines) rawHeaders = curl_slist_append(rawHeaders, line.c_str());
  rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(rawHeaders, &curl_slist_free_all);

  Exchange exchange;
  exchange.limit = limits.maxReplyBytes;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxReplyBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      result.error = "reply larger than " + std::to_string(limits.maxReplyBytes) + " bytes";
    } else {
      result.error = errorText[0] ? errorText : curl_easy_strerror(code);
    }
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.reply.status);
  result.reply = std::move(exchange.reply);
  return result;
}

std::string refusalReason(const HttpReply& reply) {
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  if (!reply.contentType) return "no Content-Type";
  std::string_view type = *reply.contentType;
  if (type.substr(0, type.find(';')) != "application/json") {
    return "Content-Type \"" + *reply.contentType + "\"";
  }
  if (reply.body.empty()) return "empty body";
  return {};
}

bool isAcceptedReply(const HttpReply& reply) { return refusalReason(reply).empty(); }

}  // namespace brimvale::analytics::online
