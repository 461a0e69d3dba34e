/*
 * Accepts or refuses a service's base URL through a chain of tests, where the first that matches
 * sets the refusal. Only when none matches is base filled. accepted() looks at nothing but an
 * empty refusal, so each refusing branch must set a text.
 */
#include "network/ServiceUrl.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

#include "foundation/Url.h"

namespace brimvale::network {
namespace {

// Any "@" in the authority, even with an empty name ("http://@127.0.0.1", "http://:@127.0.0.1").
bool hasUserInfo(std::string_view text) {
  auto start = text.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = text.substr(start + 2);
  // Cut at the path, query or fragment so that an "@" in those is not counted: "//host/a@b" leaves
  // just "host".
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string text(host);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  // Gives null for anything but a numeric address, so other names end here as not loopback. The
  // returned object is owned here and has to be released.
  GInetAddress* address = g_inet_address_new_from_string(text.c_str());
  if (!address) return false;
  const bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

ServiceUrl ServiceUrl::check(std::string_view text) {
  ServiceUrl result;
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto url = foundation::Url::parse(text);
  // Order matters: the later branches dereference url, which is valid only because the second one
  // has ruled out a failed parse.
  if (text.empty()) {
    result.refusal = "no URL given";
  } else if (!url || !url->hasAuthority || url->host.empty()) {
    result.refusal = "not an absolute URL with a host: " + quoted;
  } else if (hasUserInfo(text)) {
    result.refusal = "the URL may not carry user information";  // the text is not repeated: it may hold a password
  } else if (url->scheme != "https" && url->scheme != "http") {
    result.refusal = "only https (or http to a loopback address) is allowed: " + quoted;
  } else if (url->scheme == "http" && !isLoopbackHost(url->host)) {
    result.refusal = "plain http is allowed only to a loopback address: " + quoted;
  } else if (url->hasQuery || url->hasFragment) {
    result.refusal = "a service base URL may not carry a query or fragment: " + quoted;
  } else {
    // Taken from the text as given, not rebuilt from the parsed parts; an ending of "/api//"
    // becomes "/api".
    result.base = std::string(text);
    while (!result.base.empty() && result.base.back() == '/') result.base.pop_back();
  }
  return result;
}

}  // namespace brimvale::network
