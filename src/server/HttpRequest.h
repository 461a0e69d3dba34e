#pragma once
// One parsed HTTP request, as a route handler receives it.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::server {

using HeaderMap = std::map<std::string, std::string>;
using ParamList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;                             // the request target as sent (not decoded)
  ParamList urlParams;                         // query pairs in order, duplicates kept
  std::string method;                          // first word of the request line, case kept
  HeaderMap headers;                           // names lower-cased
  std::optional<std::string> body;             // only when "content-length" was a number
  std::vector<std::string> capturedUrlGroups;  // the route's groups, percent-decoded
  std::optional<std::string> address;          // the peer's numeric address

  // The body as "&"-separated name=value pairs, "+" read as a space, both percent-decoded; a pair
  // that fails to decode (or has no "=") becomes two empty strings. Empty when there is no body.
  ParamList parseFormBody() const;
};

// The query rule shared by the parser and parseFormBody: split at "&", each item at "=".
ParamList parseParamPairs(const std::string& text, bool plusIsSpace);

}  // namespace brimvale::server
